import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { test } from 'node:test';
import { CdpSession, CordwellError, keepLease, openDataPipe, startSession } from '../src/index.js';
import { alive, binary, fakeBrowser, waitFor } from './helpers.js';

/**
 * The session directory, read from the root agent's command line ("--root-session <dir>").
 * @param {number} nativePid
 */
function sessionDirectory(nativePid) {
  const args = readFileSync(`/proc/${nativePid}/cmdline`, 'utf8').split('\0');
  return args[args.indexOf('--root-session') + 1];
}

/**
 * Asserts that a session's agents, its browser and its directories are all gone.
 * @param {{ pids: number[], directories: string[] }} left
 */
async function assertNothingLeft({ pids, directories }) {
  assert.ok(await waitFor(() => pids.every((pid) => !alive(pid))), `processes left: ${pids.filter(alive)}`);
  assert.ok(await waitFor(() => directories.every((path) => !existsSync(path))),
    `directories left: ${directories.filter(existsSync)}`);
}

/**
 * Ends a session the ordinary way, or kills it when it does not end within 20 s.
 * @param {import('../src/index.js').CordwellSession} session
 */
async function endSession(session) {
  const timer = setTimeout(() => session.kill(), 20000);
  await session.close();
  clearTimeout(timer);
}

/**
 * A started session and a data pipe, ended by the test's clean-up, which then checks
 * that the agents, the browser and both directories are gone.
 * @param {import('node:test').TestContext} t
 * @param {import('../src/index.js').StartOptions} [options]
 */
async function openSession(t, options) {
  const session = await startSession(binary, options);
  const pipe = await openDataPipe();
  const directory = sessionDirectory(session.nativePid);
  /** @type {number[]} */
  const browserPids = [];
  t.after(async () => {
    await endSession(session);
    await pipe.close();
    await assertNothingLeft({
      pids: [session.nativePid, session.watchPid, ...browserPids],
      directories: [directory, pipe.directory],
    });
  });
  return { session, pipe, directory, browserPids };
}

/**
 * An initialised session; its browser, if it launches one, is the fake browser.
 * @param {import('node:test').TestContext} t
 * @param {string} [executable]
 */
async function initializedSession(t, executable = fakeBrowser) {
  const opened = await openSession(t);
  await opened.session.init({ executable, upstreamPort: 9, dataPipe: opened.pipe });
  return opened;
}

test('session: ready with both agents, failures carry code and detail, clean end', async (t) => {
  const { session, pipe, directory } = await openSession(t);
  assert.equal(session.protocol, 2);
  assert.ok(alive(session.nativePid) && alive(session.watchPid));
  assert.ok(existsSync(directory));

  await assert.rejects(session.status(), (error) => {
    assert.ok(error instanceof CordwellError);
    assert.deepEqual([error.code, error.detail], ['MAC_GUARD_REJECTED', 'not-initialized']);
    return true;
  });
  await assert.rejects(
    session.init({ executable: '/nonexistent/browser', upstreamPort: 9, dataPipe: pipe }),
    { code: 'MAC_GUARD_REJECTED', detail: 'executable' });
  await assert.rejects(session.request('no-such-command'), { detail: 'not-initialized' });

  const end = await session.close();
  assert.equal(end.status, 0);
  assert.equal(session.hasEnded, true);
  await assert.rejects(session.status(), { code: 'session-ended' });
});

test('session: a "stop" request ends it with the reason "requested"', async (t) => {
  const { session } = await openSession(t, { testSession: true });
  const stopped = new Promise((resolve) => session.once('stopped', resolve));
  await session.stop();
  assert.equal(/** @type {any} */ (await stopped).reason, 'requested');
  const end = await session.ended;
  assert.equal(end.status, 0);
  assert.equal(end.stopped?.reason, 'requested');
});

test('session: start refused for a binary that cannot run', async () => {
  await assert.rejects(startSession('/nonexistent/Cordwell'), { code: 'session-start' });
});

test('lease keeper: holds the session past several lease periods; stopped, the lease expires', async (t) => {
  // Nothing is launched: any executable will do.
  const { session } = await initializedSession(t, process.execPath);
  // Each grant lasts 3000 ms from its ticket (4000 asked, 1000 kept back).
  const keeper = keepLease(session, { remainingMs: 4000, renewEveryMs: 600 });
  let renewals = 0;
  keeper.on('renewed', () => { renewals += 1; });
  assert.ok((await keeper.ready) > 0);

  await new Promise((resolve) => setTimeout(resolve, 10000));
  assert.equal(session.stopped, null);
  assert.ok(renewals >= 5, `only ${renewals} renewals`);
  assert.ok((await session.status()).remainingMs > 0);

  const stopped = new Promise((resolve) => session.once('stopped', resolve));
  keeper.stop();
  assert.deepEqual(await keeper.done, { reason: 'stopped', error: null });
  assert.equal(/** @type {any} */ (await stopped).reason, 'lease-expired');
  assert.equal((await session.ended).status, 0);
});

test('lease keeper: stops cleanly when a grant is refused', async (t) => {
  const { session } = await initializedSession(t, process.execPath);
  const keeper = keepLease(session, { remainingMs: 5000, renewEveryMs: 300, sequence: 1 });
  await keeper.ready;
  // A second keeper with another sequence number is refused, and stops; the first goes on.
  const rival = keepLease(session, { remainingMs: 5000, sequence: 2 });
  await assert.rejects(rival.ready, { detail: 'invalid-grant' });
  const end = await rival.done;
  assert.equal(end.reason, 'failed');
  assert.equal(/** @type {CordwellError} */ (end.error).detail, 'invalid-grant');
  assert.equal(rival.running, false);
  assert.equal(keeper.running, true);
  keeper.stop();
});

const needsFakeBrowser = { skip: existsSync(fakeBrowser) ? false : 'the fake browser is not built' };

test('DevTools: a message over 100 kB crosses in several chunks and is answered', needsFakeBrowser, async (t) => {
  const { session, pipe, browserPids } = await initializedSession(t);
  const keeper = keepLease(session, { remainingMs: 30000 });
  t.after(() => keeper.stop());
  await keeper.ready;
  const launched = await session.launch([], { cdpPipe: true });
  browserPids.push(launched.pid);
  assert.equal(launched.imagePath, fakeBrowser);

  /** @type {Buffer[]} */
  const output = [];
  pipe.on('data', (chunk) => output.push(chunk));
  const chunks = [];
  const cdpWrite = session.cdpWrite.bind(session);
  session.cdpWrite = (chunk) => { chunks.push(chunk.length); return cdpWrite(chunk); };

  const cdp = new CdpSession(session, pipe);
  // The fake browser sends every byte back; the echoed command carries the same id.
  const blob = 'x'.repeat(120000);
  const answer = await cdp.send('Test.echo', { blob });
  assert.deepEqual(answer, {});
  assert.ok(chunks.length >= 4 && chunks.every((length) => length <= 32768), `chunks ${chunks}`);
  const echoed = JSON.parse(Buffer.concat(output).subarray(0, -1).toString());
  assert.equal(echoed.params.blob, blob);

  // Events are emitted by method name.
  const event = new Promise((resolve) => cdp.once('Test.event', resolve));
  await session.cdpWrite(Buffer.from(JSON.stringify({ method: 'Test.event', params: { n: 1 } }) + '\0'));
  assert.deepEqual(await event, { n: 1 });
});

test('session: killing the Cordwell child ends it, settles the promise, leaves nothing', needsFakeBrowser,
  async (t) => {
  const { session, pipe, browserPids } = await initializedSession(t);
  const keeper = keepLease(session, { remainingMs: 60000 });
  await keeper.ready;
  const launched = await session.launch([], { cdpPipe: true });
  browserPids.push(launched.pid);
  const cdp = new CdpSession(session, pipe);
  const closed = new Promise((resolve) => cdp.once('close', resolve));

  const end = await session.kill();
  assert.equal(end.signal, 'SIGKILL');
  assert.equal(keeper.running, false);
  await closed;
  // The data pipe closes with the session: no listener, no directory.
  assert.ok(await waitFor(() => !existsSync(pipe.directory)), 'the data pipe directory is left');
  // The clean-up checks that the agents, the browser and the session directory are gone.
});

test('session: a destination policy at init and replaced later, refused when malformed, counted in status',
  async (t) => {
    const { session, pipe } = await openSession(t);
    await assert.rejects(
      session.init({ executable: fakeBrowser, upstreamPort: 9, dataPipe: pipe, network: { deny: ['10.0.0.0/33'] } }),
      { code: 'MAC_GUARD_REJECTED', detail: 'network-rule' });
    await session.init({
      executable: fakeBrowser, upstreamPort: 9, dataPipe: pipe,
      network: { allow: ['*.example.com', 'example.com:443'], deny: ['private'] },
    });
    assert.deepEqual((await session.status()).networkPolicy, { rules: 3, refused: 0, unreported: 0 });
    await assert.rejects(session.setNetworkPolicy({ allow: ['bad name'] }), { detail: 'network-rule' });
    await assert.rejects(session.setNetworkPolicy(/** @type {any} */ ({ block: [] })), { detail: 'network-policy' });
    assert.equal((await session.status()).networkPolicy.rules, 3, 'a refused policy changed the one in force');
    assert.equal(await session.setNetworkPolicy({ deny: ['[fd00::/8]:22'] }), 1);
    assert.equal(await session.setNetworkPolicy(null), 0);

    // Refusals arrive as typed events.
    /** @type {import('../src/index.js').NetworkRefusal[]} */
    const refusals = [];
    session.on('network-refused', (refusal) => refusals.push(refusal));
    session.handleLine(JSON.stringify({
      type: 'network-refused', host: '127.0.0.1', port: 80, list: 'deny', rule: 'private', unreported: 2,
    }));
    assert.deepEqual(refusals, [{ host: '127.0.0.1', port: 80, list: 'deny', rule: 'private', unreported: 2 }]);
  });
