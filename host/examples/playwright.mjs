#!/usr/bin/env node
// Playwright drives a Chromium that Cordwell supervises: one call launches it (session,
// lease, data pipe, DevTools pipe), Playwright connects over CDP through the returned
// transport of objects, loads a page, prints its title and saves a screenshot; then the
// network is closed and the session ended, which kills every browser process.
//
//   node examples/playwright.mjs --upstream-port PORT [--cordwell PATH] [--browser PATH]
//        [--screenshot FILE] URL
//
// PORT: a SOCKS5 proxy on 127.0.0.1 (microsocks -i 127.0.0.1 -p PORT will do), through
// which Cordwell's relay lets the browser reach the network. Run as an ordinary user:
// Chromium refuses root with its sandbox on.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';
import { launch } from 'cordwell-host';

const { values: options, positionals: [url] } = parseArgs({
  allowPositionals: true,
  options: {
    cordwell: { type: 'string', default: join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'build', 'Cordwell') },
    browser: { type: 'string', default: '/usr/lib/chromium/chromium' },
    'upstream-port': { type: 'string' },
    screenshot: { type: 'string', default: 'playwright.png' },
  },
});
if (!url || !options['upstream-port']) {
  console.error('usage: playwright.mjs --upstream-port PORT [--cordwell PATH] [--browser PATH] [--screenshot FILE] URL');
  process.exit(64);
}

const profile = mkdtempSync(join(tmpdir(), 'cordwell-playwright-'));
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
  const pwBrowser = await chromium.connectOverCDP(browser.transport({ objects: true }));
  const page = await pwBrowser.contexts()[0].newPage();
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
