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
import { chromium } from 'playwright-core';
import { runExample } from './example-session.mjs';

await runExample('playwright', async (browser) => {
  const pwBrowser = await chromium.connectOverCDP(browser.transport({ objects: true }));
  return pwBrowser.contexts()[0].newPage();
});
