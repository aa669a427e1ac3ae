// A host as a desktop application would run one: a session with real Chromium through the
// host library, which loads a page this process serves on 127.0.0.1 (through the
// session's relay and the SOCKS5 upstream on the port given), then prints one JSON line
// with the page's title and the agents' pids, and waits. A line "end" on standard input
// ends the session and prints its stop reason; the test may instead kill this process.
//   node session.mjs CORDWELL UPSTREAM_PORT
import { createServer } from 'node:http';
import { mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { CdpSession, launch } from './host/src/index.js';

const [cordwell, upstreamPort] = process.argv.slice(2);
const TITLE = 'Cordwell under the user manager';

const site = createServer((_request, response) => {
  response.writeHead(200, { 'content-type': 'text/html' });
  response.end(`<!doctype html><title>${TITLE}</title>`);
});
await new Promise((done) => site.listen(0, '127.0.0.1', done));
const url = `http://127.0.0.1:${site.address().port}/`;

const browser = await launch({
  cordwell,
  executable: '/usr/lib/chromium/chromium',
  upstreamPort: Number(upstreamPort),
  args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    `--user-data-dir=${mkdtempSync(join(process.env.HOME, 'profile-'))}`, 'about:blank'],
  leaseMs: 30000,
});
const stopped = new Promise((resolve) => browser.session.on('stopped', resolve));

// The page's title, read once the navigation has committed and the document is complete.
const cdp = new CdpSession(browser.session, browser.dataPipe);
const { targetId } = await cdp.send('Target.createTarget', { url });
const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
let title = '';
for (const deadline = Date.now() + 30000; title !== TITLE && Date.now() < deadline;) {
  const { result } = await cdp.send('Runtime.evaluate', {
    expression: 'document.readyState === "complete" ? document.title : ""',
  }, sessionId);
  title = result.value;
  if (title !== TITLE) await new Promise((done) => setTimeout(done, 100));
}
console.log(JSON.stringify({
  title, rootAgent: browser.session.nativePid, watchAgent: browser.session.watchPid,
  browser: browser.pid,
}));

for await (const line of createInterface({ input: process.stdin })) {
  if (line === 'end') break;
}
process.stdin.destroy();
await browser.close();
const { reason } = await stopped;
console.log(JSON.stringify({ reason }));
site.close();
