// Puppeteer and Playwright drive a Cordwell-supervised Chromium, unchanged, through the
// library's transports: JSON text for Puppeteer's connect, objects for Playwright's
// connectOverCDP. Chromium keeps its sandbox only without root: scripts/test runs this
// file as an unprivileged user in a delegated cgroup subtree.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromium as playwright } from 'playwright-core';
import puppeteer from 'puppeteer-core';
import { CdpSession, launch } from '../src/index.js';
import {
  PAGE_TITLE, assertOrdinaryEnd, chromiumArguments, endsWithNothingLeft, isPng, localSite, runsAsShown,
  socksUpstream,
} from './chromium_fixtures.js';
import { alive, binary, chromium, haveChromium, waitFor } from './helpers.js';

const skip = !haveChromium ? 'Chromium is not installed'
  : process.geteuid?.() === 0 ? 'Chromium keeps its sandbox only without root' : false;

/**
 * What differs between the two libraries; their pages share goto, title, evaluate and
 * screenshot, and their browsers the "disconnected" event.
 * @type {{ name: string, example: string, connect: (transport: any) => Promise<any>,
 *   transport: (browser: import('../src/index.js').LaunchedBrowser) => any,
 *   newPage: (client: any) => Promise<any>, connected: (client: any) => boolean }[]}
 */
const drivers = [
  {
    name: 'Puppeteer',
    example: 'puppeteer.mjs',
    transport: (browser) => browser.transport(),
    connect: (transport) => puppeteer.connect({ transport, defaultViewport: null }),
    newPage: (client) => client.newPage(),
    connected: (client) => client.connected,
  },
  {
    name: 'Playwright',
    example: 'playwright.mjs',
    transport: (browser) => browser.transport({ objects: true }),
    connect: (transport) => playwright.connectOverCDP(transport),
    newPage: (client) => client.contexts()[0].newPage(),
    connected: (client) => client.isConnected(),
  },
];

for (const driver of drivers) {
  test(`${driver.name}: pages through the relay and a SOCKS5 upstream, the gate, close`, { skip }, async (t) => {
    const site = await localSite(t);
    const upstreamPort = await socksUpstream(t);
    const browser = await launch({
      cordwell: binary, executable: chromium, upstreamPort, args: chromiumArguments(t), leaseMs: 30000,
    });
    const pids = await endsWithNothingLeft(t, browser);

    // The library's own DevTools session is refused at once, with a reason.
    const cdp = new CdpSession(browser.session, browser.dataPipe);
    await assert.rejects(driver.connect(cdp), /not a transport/);
    cdp.close();

    const client = await driver.connect(driver.transport(browser));
    const page = await driver.newPage(client);
    const response = await page.goto(`${site.url}/first`, { waitUntil: 'load', timeout: 30000 });
    assert.equal(response?.status(), 200);
    assert.equal(await page.title(), PAGE_TITLE);
    assert.deepEqual(site.visits.filter((path) => path === '/first'), ['/first']);
    const long = 'x'.repeat(200000);
    assert.equal(await page.evaluate((/** @type {string} */ text) => text.length, long), long.length);
    const screenshot = await page.screenshot({ type: 'png' });
    assert.ok(isPng(screenshot) && screenshot.length > 1000, `screenshot of ${screenshot.length} bytes`);

    // The gate closed: no load reaches the site; opened again, loads work again.
    assert.equal(await browser.session.network(false), false);
    await assert.rejects(page.goto(`${site.url}/blocked`, { timeout: 30000 }), /net::ERR_/);
    assert.equal(site.visits.includes('/blocked'), false);
    assert.equal(await browser.session.network(true), true);
    // In a new page: the first may still be loading Chromium's error page.
    await (await driver.newPage(client)).goto(`${site.url}/again`, { timeout: 30000 });
    assert.ok(site.visits.includes('/again'));

    const disconnected = new Promise((resolve) => client.once('disconnected', resolve));
    const end = await browser.close();
    await disconnected;
    assert.equal(end.status, 0);
    assertOrdinaryEnd(end);
    assert.equal(driver.connected(client), false);
    assert.ok(await waitFor(() => pids.every((pid) => !alive(pid))), `processes left: ${pids.filter(alive)}`);
  });

  test(`${driver.name}: a killed session rejects a pending call and disconnects`, { skip }, async (t) => {
    const site = await localSite(t);
    const upstreamPort = await socksUpstream(t);
    const browser = await launch({ cordwell: binary, executable: chromium, upstreamPort, args: chromiumArguments(t) });
    const pids = await endsWithNothingLeft(t, browser);
    const client = await driver.connect(driver.transport(browser));
    const page = await driver.newPage(client);
    await page.goto(site.url, { timeout: 30000 });

    const disconnected = new Promise((resolve) => client.once('disconnected', resolve));
    const pending = page.evaluate(() => new Promise(() => {}));
    // The evaluation is on its way before the session dies.
    await new Promise((resolve) => setTimeout(resolve, 200));
    await browser.session.kill();
    await assert.rejects(pending);
    await disconnected;
    assert.equal(driver.connected(client), false);
    assert.ok(await waitFor(() => pids.every((pid) => !alive(pid))), `processes left: ${pids.filter(alive)}`);
  });

  test(`the ${driver.name} example runs as the README shows it`, { skip }, async (t) => {
    await runsAsShown(t, driver.example);
  });
}
