// What the Chromium tests of the transports share: a real SOCKS5 upstream (microsocks),
// a page served on 127.0.0.1, Chromium's arguments for this closed network, and the
// check that a session left no process behind.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { alive, binary, repository, waitFor } from './helpers.js';

export const PAGE_TITLE = 'Behind the Cordwell gate';

/** A port that was free a moment ago on 127.0.0.1. */
async function freePort() {
  const server = createServer();
  await new Promise((done) => server.listen(0, '127.0.0.1', () => done(undefined)));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  await new Promise((done) => server.close(() => done(undefined)));
  return port;
}

/**
 * microsocks on 127.0.0.1, stopped by the test's clean-up.
 * @param {import('node:test').TestContext} t
 */
export async function socksUpstream(t) {
  const port = await freePort();
  const child = spawn('microsocks', ['-i', '127.0.0.1', '-p', String(port)], { stdio: 'ignore' });
  t.after(() => child.kill('SIGKILL'));
  const up = await waitFor(() => new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  }), 10000);
  assert.ok(up, 'microsocks did not start');
  return port;
}

/**
 * A site on 127.0.0.1 that records each path it serves; closed by the test's clean-up.
 * @param {import('node:test').TestContext} t
 */
export async function localSite(t) {
  /** @type {string[]} */
  const visits = [];
  const server = createHttpServer((request, response) => {
    visits.push(String(request.url));
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end(`<!doctype html><title>${PAGE_TITLE}</title>` +
      '<body style="background: #0b3d5c; color: white; font: 32px sans-serif"><h1>Hello</h1></body>');
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', () => done(undefined)));
  t.after(() => server.close());
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  return { url: `http://127.0.0.1:${port}`, visits };
}

/**
 * Chromium's arguments here: headless, a private profile (removed by the clean-up), and
 * none of the background traffic that would wait for a network this machine lacks.
 * @param {import('node:test').TestContext} t
 */
export function chromiumArguments(t) {
  const profile = mkdtempSync(join(tmpdir(), 'cordwell-chromium-'));
  t.after(() => rmSync(profile, { recursive: true, force: true }));
  return [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage', `--user-data-dir=${profile}`,
  ];
}

/**
 * Ends a launched browser's session in the test's clean-up and checks that none of its
 * processes is left.
 * @param {import('node:test').TestContext} t
 * @param {import('../src/index.js').LaunchedBrowser} browser
 */
export async function endsWithNothingLeft(t, browser) {
  const pids = [browser.session.nativePid, browser.session.watchPid,
    ...(await browser.session.status()).processes.map((entry) => entry.pid)];
  t.after(async () => {
    await browser.session.kill();
    assert.ok(await waitFor(() => pids.every((pid) => !alive(pid))), `processes left: ${pids.filter(alive)}`);
  });
  return pids;
}

/** True when `bytes` is a PNG image. */
export function isPng(/** @type {Uint8Array} */ bytes) {
  return Buffer.from(bytes.subarray(0, 8)).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
}

/**
 * An ordinary end reports "guardian-exited". A root agent that takes more than 2 s to
 * kill a loaded Chromium's many processes is reported as "guardian-unresponsive".
 * @param {import('../src/index.js').SessionEnd} end
 */
export function assertOrdinaryEnd(end) {
  assert.ok(['guardian-exited', 'guardian-unresponsive'].includes(String(end.stopped?.reason)),
    `stopped: ${end.stopped?.reason}`);
}

/**
 * Runs an example of host/examples against a local site through microsocks, and checks
 * what it prints and the screenshot it saves.
 * @param {import('node:test').TestContext} t
 * @param {string} name
 */
export async function runsAsShown(t, name) {
  const site = await localSite(t);
  const upstreamPort = await socksUpstream(t);
  const directory = mkdtempSync(join(tmpdir(), 'cordwell-example-'));
  t.after(() => rmSync(directory, { recursive: true, force: true }));
  const screenshot = join(directory, 'page.png');
  const { stdout } = await promisify(execFile)(process.execPath, [join(repository, 'host', 'examples', name),
    '--cordwell', binary, '--upstream-port', String(upstreamPort), '--screenshot', screenshot, `${site.url}/`],
  { timeout: 120000 });
  assert.match(stdout, new RegExp(`title: ${PAGE_TITLE}\nscreenshot: .*\nnetwork closed\nsession ended: guardian-`));
  assert.ok(isPng(readFileSync(screenshot)));
  assert.ok(site.visits.includes('/'), 'the page was not loaded through the relay');
}
