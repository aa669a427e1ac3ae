// The drop-in entry points as their users call them: puppeteer.launch() and
// chromium.launch() with no more than those libraries' own options, a real Chromium found
// in its usual place, the Cordwell binary found from CORDWELL_BINARY, the network through
// the library's own SOCKS5 upstream. Chromium keeps its sandbox only without root:
// scripts/test runs this file as an unprivileged user in a delegated cgroup subtree.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { chromium as playwright } from 'playwright-core';
import puppeteerCore from 'puppeteer-core';
import { chromium, cordwellOf, puppeteer } from '../src/index.js';
import { alive, binary, haveChromium, waitFor } from './helpers.js';

const skip = !haveChromium ? 'Chromium is not installed'
  : process.geteuid?.() === 0 ? 'Chromium keeps its sandbox only without root' : false;

/** This process's own directories in the temporary directory, and Chromium's there. */
function ownTemporaries() {
  return readdirSync(tmpdir()).filter((name) => name.startsWith(`cordwell-host-${process.pid}.`) ||
    name.startsWith(`cordwell-profile-${process.pid}.`) || /^\.?org\.chromium\.Chromium\./.test(name));
}

/**
 * A site on 127.0.0.1: "/" a page, "/file" a download, "/slow" a page that never finishes.
 * @param {import('node:test').TestContext} t
 */
async function site(t) {
  /** @type {import('node:http').ServerResponse[]} */
  const hanging = [];
  const server = createServer((request, response) => {
    if (request.url === '/file') {
      response.writeHead(200, { 'content-type': 'application/octet-stream', 'content-disposition': 'attachment; filename="report.txt"' });
      response.end('the report\n');
    } else if (request.url === '/slow') {
      // Nothing is answered until the gate cuts the connection.
      hanging.push(response);
    } else {
      response.writeHead(200, { 'content-type': 'text/html' });
      response.end('<title>Loaded</title><body style="background:#0b3d5c"><a id="get" href="/file">get</a></body>');
    }
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', () => done(undefined)));
  t.after(() => {
    for (const response of hanging) response.destroy();
    server.close();
  });
  return `http://127.0.0.1:${/** @type {import('node:net').AddressInfo} */ (server.address()).port}`;
}

/**
 * The pids of a session: the agents and every browser process.
 * @param {import('../src/index.js').LaunchedBrowser} launched
 */
async function sessionPids(launched) {
  return [launched.session.pid, launched.session.nativePid, launched.session.watchPid,
    ...(await launched.session.status()).processes.map((entry) => entry.pid)];
}

/**
 * What differs between the libraries in the habits below.
 * @type {{ name: string, entry: any, connect: (browser: any) => Promise<any>, pages: (browser: any) => Promise<string[]>,
 *   newContextPage: (browser: any) => Promise<any>, download: (page: any, url: string, directory: string) => Promise<string> }[]}
 */
const flavours = [
  {
    name: 'Puppeteer',
    entry: puppeteer,
    connect: (browser) => puppeteerCore.connect({ transport: cordwellOf(browser).transport() }),
    pages: async (browser) => (await browser.pages()).map((/** @type {any} */ page) => page.url()),
    newContextPage: async (browser) => (await browser.createBrowserContext()).newPage(),
    download: async (page, url, directory) => {
      const cdp = await page.createCDPSession();
      await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: directory });
      await page.goto(url);
      await page.click('#get');
      const path = join(directory, 'report.txt');
      assert.ok(await waitFor(() => existsSync(path)), 'no download');
      return readFileSync(path, 'utf8');
    },
  },
  {
    name: 'Playwright',
    entry: chromium,
    connect: (browser) => playwright.connectOverCDP(cordwellOf(browser).transport({ objects: true })),
    pages: async (browser) => browser.contexts().flatMap((/** @type {any} */ context) => context.pages())
      .map((/** @type {any} */ page) => page.url()),
    newContextPage: async (browser) => (await browser.newContext()).newPage(),
    download: async (page, url, directory) => {
      await page.goto(url);
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#get')]);
      const path = join(directory, 'report.txt');
      await download.saveAs(path);
      return readFileSync(path, 'utf8');
    },
  },
];

for (const flavour of flavours) {
  test(`${flavour.name}: launch() with no options, pages on 127.0.0.1, a new context, a download, a second ` +
    'connection, the gate closed mid-navigation, one close() and nothing left', { skip }, async (t) => {
    const url = await site(t);
    const downloads = mkdtempSync(join(tmpdir(), 'cordwell-downloads-'));
    t.after(() => rmSync(downloads, { recursive: true, force: true }));

    const browser = await flavour.entry.launch();
    const launched = cordwellOf(browser);
    t.after(() => launched.session.kill());
    assert.ok(ownTemporaries().some((name) => name.startsWith('cordwell-profile-')), 'no temporary profile');

    const page = await browser.newPage();
    await page.goto(`${url}/`);
    assert.equal(await page.title(), 'Loaded');
    const other = await flavour.newContextPage(browser);
    await other.goto(`${url}/?kept`);
    assert.equal(await other.evaluate(() => document.title), 'Loaded');
    assert.equal(await flavour.download(page, `${url}/`, downloads), 'the report\n');

    // The gate closed while a page loads: the load fails, later loads too, the session goes on.
    const loading = page.goto(`${url}/slow`, { timeout: 20000 });
    assert.ok(await waitFor(async () => (await launched.session.status()).sockets > 0, 10000), 'no relay socket');
    await launched.session.network(false);
    await assert.rejects(loading);
    await assert.rejects(page.goto(`${url}/?after`, { timeout: 10000 }));
    assert.equal((await launched.session.status()).networkEnabled, false);

    if (flavour.name === 'Puppeteer') {
      // A second connection, as another part of the app would make, sees the pages.
      await browser.disconnect();
      const again = await flavour.connect(browser);
      assert.ok((await flavour.pages(again)).includes(`${url}/?kept`), 'the second connection sees no pages');
      await again.disconnect();
    }
    const pids = await sessionPids(launched);
    const started = Date.now();
    await browser.close();
    assert.ok(launched.session.hasEnded, 'close() resolved before Cordwell exited');
    assert.ok(pids.every((pid) => !alive(pid)), `processes left: ${pids.filter(alive)}`);
    assert.deepEqual(ownTemporaries(), [], 'temporary files left');
    t.diagnostic(`close took ${Date.now() - started} ms`);
  });
}
