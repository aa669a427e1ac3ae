// A session with real Chromium through the installed packages alone: the host library
// finds Cordwell by itself (no path named, no variable set). Prints one JSON line.
import { launch } from 'cordwell-host';
import { mkdtempSync } from 'node:fs';
import { join } from 'node:path';

const profile = mkdtempSync(join(process.env.HOME, 'profile-'));
const browser = await launch({
  executable: '/usr/lib/chromium/chromium',
  upstreamPort: 9,
  args: ['--headless', `--user-data-dir=${profile}`],
  leaseMs: 30000,
});
const stopped = new Promise((resolve) => browser.session.on('stopped', resolve));

// One DevTools round trip through the transport that Puppeteer would use.
const transport = browser.transport();
const version = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error('no answer to Browser.getVersion')), 30000);
  transport.onmessage = (text) => {
    const message = JSON.parse(text);
    if (message.id === 1) {
      clearTimeout(timer);
      resolve(message.result);
    }
  };
  transport.send(JSON.stringify({ id: 1, method: 'Browser.getVersion' }));
});
const status = await browser.session.status();
await browser.close();
const { reason } = await stopped;
console.log(JSON.stringify({
  product: version.product,
  pid: browser.pid,
  processes: status.processes.length,
  reason,
}));
