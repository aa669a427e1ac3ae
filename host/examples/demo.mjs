#!/usr/bin/env node
// Runs a supervised headless Chromium through Cordwell: a real SOCKS5 upstream
// (microsocks), a page from a local HTTP server, the page's title, the session's status,
// a screenshot, the network closed and a second load failing, and the end of the
// session with no browser process left.
//
//   node examples/demo.mjs [--cordwell PATH] [--browser PATH] [--screenshot PATH]
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { CdpSession, keepLease, openDataPipe, startSession } from '../src/index.js';

const repository = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const { values: options } = parseArgs({
  options: {
    cordwell: { type: 'string', default: join(repository, 'build', 'Cordwell') },
    browser: { type: 'string', default: '/usr/lib/chromium/chromium' },
    screenshot: { type: 'string', default: 'cordwell-demo.png' },
  },
});

const PAGE_TITLE = 'Hello from behind the Cordwell gate';

/** A port that was free a moment ago on 127.0.0.1. */
async function freePort() {
  const server = createServer();
  await new Promise((done) => server.listen(0, '127.0.0.1', () => done(undefined)));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  await new Promise((done) => server.close(() => done(undefined)));
  return port;
}

/** Waits until something accepts connections on 127.0.0.1:port. */
async function waitForListener(port, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const up = await new Promise((done) => {
      const socket = connect(port, '127.0.0.1', () => { socket.destroy(); done(true); });
      socket.once('error', () => done(false));
    });
    if (up) return;
    if (Date.now() > deadline) throw new Error(`nothing listens on port ${port}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

/** The SOCKS5 upstream that the session's loopback relay forwards to. */
async function startSocksUpstream() {
  const port = await freePort();
  const child = spawn('microsocks', ['-i', '127.0.0.1', '-p', String(port)], { stdio: 'ignore' });
  const failed = new Promise((_, reject) => child.once('error', reject));
  await Promise.race([waitForListener(port), failed]);
  return { port, stop: () => child.kill('SIGTERM') };
}

/** The local site: one page at "/", counting its visits. */
async function startSite() {
  const visits = [];
  const server = createHttpServer((request, response) => {
    visits.push(request.url);
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end(`<!doctype html><html><head><title>${PAGE_TITLE}</title></head>
<body style="font: 32px sans-serif; background: #0b3d5c; color: white; padding: 40px">
<h1>${PAGE_TITLE}</h1><p>Served at ${new Date().toISOString()} to request ${request.url}</p></body></html>`);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', () => done(undefined)));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  return { url: `http://127.0.0.1:${port}`, visits, stop: () => server.close() };
}

/**
 * Opens a page target and loads `url` in it; resolves with Page.navigate's result once
 * the load event came (or at once when the navigation failed).
 */
async function load(cdp, sessionId, url) {
  const loaded = new Promise((done) => {
    const onLoad = (_params, from) => {
      if (from === sessionId) {
        cdp.off('Page.loadEventFired', onLoad);
        done(undefined);
      }
    };
    cdp.on('Page.loadEventFired', onLoad);
  });
  const navigation = await cdp.send('Page.navigate', { url }, sessionId);
  if (!navigation.errorText) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${url} did not finish loading within 30 s`)), 30000);
    });
    await Promise.race([loaded, timeout]).finally(() => clearTimeout(timer));
  }
  return navigation;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code !== 'ESRCH';
  }
}

async function main() {
  const profile = mkdtempSync(join(tmpdir(), 'cordwell-demo-profile-'));
  const socks = await startSocksUpstream();
  const site = await startSite();
  console.log(`SOCKS5 upstream (microsocks) on 127.0.0.1:${socks.port}; site at ${site.url}/`);

  const session = await startSession(resolve(options.cordwell));
  console.log(`session ready: root agent ${session.nativePid}, watch agent ${session.watchPid}`);
  session.on('stopped', (event) => console.log(`stopped: ${event.reason}`));
  try {
    const pipe = await openDataPipe();
    const relayPort = await session.init({ executable: options.browser, upstreamPort: socks.port, dataPipe: pipe });
    console.log(`loopback proxy relay on 127.0.0.1:${relayPort}`);
    const lease = keepLease(session, { remainingMs: 20000 });
    await lease.ready;
    await session.phase('running', 1, 0);

    const browser = await session.launch([
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage', `--user-data-dir=${profile}`, 'about:blank',
    ], { cdpPipe: true });
    console.log(`browser launched: pid ${browser.pid}, ${browser.imagePath}`);

    const cdp = new CdpSession(session, pipe);
    const { product } = await cdp.send('Browser.getVersion');
    const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
    await cdp.send('Page.enable', {}, sessionId);

    await load(cdp, sessionId, `${site.url}/`);
    const title = await cdp.send('Runtime.evaluate', { expression: 'document.title' }, sessionId);
    console.log(`${product} loaded the page; its title: "${title.result.value}"`);

    const status = await session.status();
    console.log('session status:');
    console.log(`  lease: ${status.remainingMs} ms left; network ${status.networkEnabled ? 'open' : 'closed'}; ` +
      `ownership ${status.ownershipConfirmed ? 'confirmed' : 'unconfirmed'}; relay sockets: ${status.sockets}`);
    for (const entry of status.processes) {
      console.log(`  pid ${entry.pid} (group ${entry.processGroup}) ${entry.imagePath}`);
    }

    const shot = await cdp.send('Page.captureScreenshot', { format: 'png' }, sessionId);
    writeFileSync(options.screenshot, Buffer.from(shot.data, 'base64'));
    console.log(`screenshot written: ${resolve(options.screenshot)}`);

    await session.network(false);
    const visitsBefore = site.visits.length;
    const second = await load(cdp, sessionId, `${site.url}/again`);
    const blocked = Boolean(second.errorText) && site.visits.length === visitsBefore;
    console.log(`network closed; second load: ${second.errorText ?? 'loaded'} ` +
      `(${blocked ? 'blocked, as it must be' : 'NOT blocked'})`);

    lease.stop();
    const pids = status.processes.map((entry) => entry.pid);
    const end = await session.close();
    const gone = await waitUntil(() => pids.every((pid) => !alive(pid)), 10000);
    const left = pids.filter(alive);
    console.log(`session ended (exit status ${end.status}); ` +
      (gone ? `no browser process left (of ${pids.length})` : `browser processes left: ${left.join(' ')}`));
    if (!title.result.value || !blocked || !gone) process.exitCode = 1;
  } finally {
    await session.kill();
    site.stop();
    socks.stop();
    rmSync(profile, { recursive: true, force: true });
  }
}

async function waitUntil(predicate, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) return false;
    await new Promise((done) => setTimeout(done, 50));
  }
  return true;
}

main().catch((error) => {
  console.error(`demo failed: ${error.message}`);
  process.exitCode = 1;
});
