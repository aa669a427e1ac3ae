// What the Puppeteer and Playwright examples share: their command line, a Chromium that
// Cordwell supervises, the page's title and screenshot, closing the network and ending the
// session. Each example brings only how its library connects and opens a page.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { launch } from 'cordwell-host';

/**
 * Runs the example called `name` (its script is `${name}.mjs`): `openPage` connects the
 * library to the launched browser and returns a new page.
 * @param {string} name
 * @param {(browser: import('cordwell-host').LaunchedBrowser) => Promise<any>} openPage
 */
export async function runExample(name, openPage) {
  const { values: options, positionals: [url] } = parseArgs({
    allowPositionals: true,
    options: {
      cordwell: { type: 'string', default: join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'build', 'Cordwell') },
      browser: { type: 'string', default: '/usr/lib/chromium/chromium' },
      'upstream-port': { type: 'string' },
      screenshot: { type: 'string', default: `${name}.png` },
    },
  });
  if (!url || !options['upstream-port']) {
    console.error(`usage: ${name}.mjs --upstream-port PORT [--cordwell PATH] [--browser PATH] [--screenshot FILE] URL`);
    process.exit(64);
  }

  const profile = mkdtempSync(join(tmpdir(), `cordwell-${name}-`));
  const browser = await launch({
    cordwell: resolve(options.cordwell),
    executable: options.browser,
    upstreamPort: Number(options['upstream-port']),
    // No background traffic: it would wait for a network that may be closed.
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`],
    leaseMs: 30000,
  });
  try {
    const page = await openPage(browser);
    await page.goto(url, { waitUntil: 'load' });
    console.log(`title: ${await page.title()}`);
    writeFileSync(options.screenshot, await page.screenshot({ type: 'png' }));
    console.log(`screenshot: ${resolve(options.screenshot)}`);
    await browser.session.network(false);
    console.log('network closed');
  } finally {
    const end = await browser.close();
    console.log(`session ended: ${end.stopped?.reason}`);
    rmSync(profile, { recursive: true, force: true });
  }
}
