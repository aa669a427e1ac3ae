#!/usr/bin/env node
// Puppeteer drives a Chromium that Cordwell supervises: one call launches it (session,
// lease, data pipe, DevTools pipe), Puppeteer connects through the returned transport,
// loads a page, prints its title and saves a screenshot; then the network is closed and
// the session ended, which kills every browser process.
//
//   node examples/puppeteer.mjs --upstream-port PORT [--cordwell PATH] [--browser PATH]
//        [--screenshot FILE] URL
//
// PORT: a SOCKS5 proxy on 127.0.0.1 (microsocks -i 127.0.0.1 -p PORT will do), through
// which Cordwell's relay lets the browser reach the network. Run as an ordinary user:
// Chromium refuses root with its sandbox on.
import puppeteer from 'puppeteer-core';
import { runExample } from './example-session.mjs';

await runExample('puppeteer', async (browser) => {
  const pBrowser = await puppeteer.connect({ transport: browser.transport(), defaultViewport: null });
  return pBrowser.newPage();
});
