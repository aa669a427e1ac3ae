// The destination policy with a real Chromium: a page on an allowed host loads, one the
// policy refuses fails in the browser with its own error and never reaches the site, and
// the host hears of it as a typed event. Runs unprivileged (see automation.test.js).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import puppeteer from 'puppeteer-core';
import { chromium as playwrightDropIn, cordwellOf, launch, puppeteer as puppeteerDropIn } from '../src/index.js';
import { chromiumArguments, endsWithNothingLeft, localSite, socksUpstream } from './chromium_fixtures.js';
import { binary, chromium, haveChromium, waitFor } from './helpers.js';

const skip = !haveChromium ? 'Chromium is not installed'
  : process.geteuid?.() === 0 ? 'Chromium keeps its sandbox only without root' : false;

test('Chromium: an allowed host loads, a refused one fails in the browser and is reported; a new policy ' +
  'holds for connections already open', { skip }, async (t) => {
  const site = await localSite(t);
  const upstreamPort = await socksUpstream(t);
  const browser = await launch({
    cordwell: binary, executable: chromium, upstreamPort, args: chromiumArguments(t),
    network: { allow: ['127.0.0.1', '*.example.test'], deny: ['169.254.169.254'] },
  });
  await endsWithNothingLeft(t, browser);
  /** @type {import('../src/index.js').NetworkRefusal[]} */
  const refusals = [];
  browser.session.on('network-refused', (refusal) => refusals.push(refusal));
  const client = await puppeteer.connect({ transport: browser.transport(), defaultViewport: null });
  const page = await client.newPage();
  const response = await page.goto(`${site.url}/first`, { timeout: 30000 });
  assert.equal(response?.status(), 200);

  // The page's connection stays open for the next load: the new policy cuts it.
  assert.equal(await browser.session.setNetworkPolicy({ deny: ['private'] }), 1);
  await assert.rejects(page.goto(`${site.url}/refused`, { timeout: 30000 }), /net::ERR_/);
  assert.equal(site.visits.includes('/refused'), false, 'a refused load reached the site');
  const port = Number(new URL(site.url).port);
  assert.ok(await waitFor(() => refusals.some((refusal) => refusal.port === port)), 'no refusal reported');
  assert.deepEqual(refusals.find((refusal) => refusal.port === port),
    { host: '127.0.0.1', port, list: 'deny', rule: 'private', unreported: 0 });
  const { networkPolicy } = await browser.session.status();
  assert.equal(networkPolicy.rules, 1);
  assert.ok(networkPolicy.refused >= 1);

  // No policy: the same page loads again.
  assert.equal(await browser.session.setNetworkPolicy(null), 0);
  const again = await (await client.newPage()).goto(`${site.url}/again`, { timeout: 30000 });
  assert.equal(again?.status(), 200);
  await browser.close();
});

for (const [name, entry] of /** @type {[string, any][]} */ ([['Puppeteer', puppeteerDropIn], ['Playwright', playwrightDropIn]])) {
  test(`${name} drop-in: launch({ network }) refuses what the policy denies and reports it`, { skip }, async (t) => {
    const site = await localSite(t);
    const browser = await entry.launch({ network: { allow: ['127.0.0.1'], deny: ['127.0.0.1:8123'] } });
    const session = cordwellOf(browser).session;
    t.after(() => session.kill());
    /** @type {import('../src/index.js').NetworkRefusal[]} */
    const refusals = [];
    session.on('network-refused', (refusal) => refusals.push(refusal));
    const page = await browser.newPage();
    await page.goto(`${site.url}/allowed`, { timeout: 30000 });
    assert.ok(site.visits.includes('/allowed'));
    await assert.rejects(page.goto('http://127.0.0.1:8123/', { timeout: 30000 }), /net::ERR_/);
    assert.ok(await waitFor(() => refusals.some((refusal) => refusal.port === 8123)), 'no refusal reported');
    assert.equal(refusals.find((refusal) => refusal.port === 8123)?.rule, '127.0.0.1:8123');
    await browser.close();
  });
}
