// Puppeteer drives a Cordwell-supervised Chromium through the library's transport.
// Chromium keeps its sandbox only without root: scripts/test runs this file as an
// unprivileged user in a delegated cgroup subtree.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import puppeteer from 'puppeteer-core';
import { CdpSession, launch } from '../src/index.js';
import {
  PAGE_TITLE, assertOrdinaryEnd, chromiumArguments, endsWithNothingLeft, isPng, localSite, runsAsShown,
  socksUpstream,
} from './chromium_fixtures.js';
import { alive, binary, chromium, haveChromium, waitFor } from './helpers.js';

const skip = !haveChromium ? 'Chromium is not installed'
  : process.geteuid?.() === 0 ? 'Chromium keeps its sandbox only without root' : false;

test('Puppeteer: pages through the relay and a SOCKS5 upstream, the gate, close', { skip }, async (t) => {
  const site = await localSite(t);
  const upstreamPort = await socksUpstream(t);
  const browser = await launch({
    cordwell: binary, executable: chromium, upstreamPort, args: chromiumArguments(t), leaseMs: 30000,
  });
  const pids = await endsWithNothingLeft(t, browser);

  // The library's own DevTools session is refused at once, with a reason.
  const cdp = new CdpSession(browser.session, browser.dataPipe);
  await assert.rejects(puppeteer.connect({ transport: /** @type {any} */ (cdp) }), /not a transport/);
  cdp.close();

  const pBrowser = await puppeteer.connect({ transport: browser.transport(), defaultViewport: null });
  assert.match(await pBrowser.version(), /Chrom/);
  const page = await pBrowser.newPage();
  const response = await page.goto(`${site.url}/first`, { waitUntil: 'load', timeout: 30000 });
  assert.equal(response?.status(), 200);
  assert.equal(await page.title(), PAGE_TITLE);
  assert.deepEqual(site.visits.filter((path) => path === '/first'), ['/first']);
  const long = 'x'.repeat(200000);
  assert.equal(await page.evaluate((text) => text.length, long), long.length);
  const screenshot = await page.screenshot({ type: 'png' });
  assert.ok(isPng(screenshot) && screenshot.length > 1000, `screenshot of ${screenshot.length} bytes`);

  // The gate closed: no load reaches the site; opened again, loads work again.
  assert.equal(await browser.session.network(false), false);
  await assert.rejects(page.goto(`${site.url}/blocked`, { timeout: 30000 }), /net::ERR_/);
  assert.equal(site.visits.includes('/blocked'), false);
  assert.equal(await browser.session.network(true), true);
  // In a new page: the first may still be loading Chromium's error page.
  await (await pBrowser.newPage()).goto(`${site.url}/again`, { timeout: 30000 });
  assert.ok(site.visits.includes('/again'));

  const disconnected = new Promise((resolve) => pBrowser.once('disconnected', resolve));
  const end = await browser.close();
  await disconnected;
  assert.equal(end.status, 0);
  assertOrdinaryEnd(end);
  assert.ok(await waitFor(() => pids.every((pid) => !alive(pid))), `processes left: ${pids.filter(alive)}`);
});

test('Puppeteer: a killed session rejects a pending call and disconnects', { skip }, async (t) => {
  const site = await localSite(t);
  const upstreamPort = await socksUpstream(t);
  const browser = await launch({ cordwell: binary, executable: chromium, upstreamPort, args: chromiumArguments(t) });
  const pids = await endsWithNothingLeft(t, browser);
  const pBrowser = await puppeteer.connect({ transport: browser.transport(), defaultViewport: null });
  const page = await pBrowser.newPage();
  await page.goto(site.url, { timeout: 30000 });

  const disconnected = new Promise((resolve) => pBrowser.once('disconnected', resolve));
  const pending = page.evaluate(() => new Promise(() => {}));
  // The evaluation is on its way before the session dies.
  await new Promise((resolve) => setTimeout(resolve, 200));
  await browser.session.kill();
  await assert.rejects(pending);
  await disconnected;
  assert.equal(pBrowser.connected, false);
  assert.ok(await waitFor(() => pids.every((pid) => !alive(pid))), `processes left: ${pids.filter(alive)}`);
});

test('the Puppeteer example runs as the README shows it', { skip }, async (t) => {
  await runsAsShown(t, 'puppeteer.mjs');
});
