// launch(), the transports, and the timeouts and abort of requests and DevTools commands,
// against real sessions whose browser is the fake browser (it sends every DevTools byte
// it reads back as output).
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { test } from 'node:test';
import {
  CdpSession, CordwellError, DEFAULT_REQUEST_TIMEOUT_MS, createTransport, keepLease, launch, openDataPipe,
  startSession,
} from '../src/index.js';
import { alive, binary, childPids, fakeBrowser, waitFor } from './helpers.js';

const needsFakeBrowser = { skip: existsSync(fakeBrowser) ? false : 'the fake browser is not built' };

/** Unhandled rejections while `body` runs: a transport must never cause one. */
async function withoutUnhandledRejections(/** @type {() => Promise<void>} */ body) {
  /** @type {unknown[]} */
  const unhandled = [];
  const record = (/** @type {unknown} */ reason) => unhandled.push(reason);
  process.on('unhandledRejection', record);
  try {
    await body();
    // Rejections are reported after a turn of the event loop.
    await new Promise((resolve) => setTimeout(resolve, 100));
  } finally {
    process.off('unhandledRejection', record);
  }
  assert.deepEqual(unhandled, []);
}

/**
 * The launched browser of a test, ended by its clean-up, which then checks that the
 * agents and the browser are gone.
 * @param {import('node:test').TestContext} t
 * @param {Partial<import('../src/index.js').LaunchOptions>} [options]
 */
async function launchFake(t, options = {}) {
  const browser = await launch({ cordwell: binary, executable: fakeBrowser, upstreamPort: 9, ...options });
  const pids = [browser.session.nativePid, browser.session.watchPid, browser.pid];
  t.after(async () => {
    await browser.session.kill();
    assert.ok(await waitFor(() => pids.every((pid) => !alive(pid))), `processes left: ${pids.filter(alive)}`);
  });
  return browser;
}

/**
 * Collects what a transport delivers and how it closes.
 * @param {import('../src/index.js').CdpTransport<any>} transport
 */
function listen(transport) {
  /** @type {any[]} */
  const messages = [];
  /** @type {(string | undefined)[]} */
  const closes = [];
  /** @type {((value: unknown) => void)[]} */
  let waiters = [];
  transport.onmessage = (message) => {
    messages.push(message);
    for (const wake of waiters) wake(undefined);
    waiters = [];
  };
  transport.onclose = (reason) => closes.push(reason);
  const next = () => new Promise((resolve) => waiters.push(resolve)).then(() => messages.at(-1));
  return { messages, closes, next };
}

test('launch: one call to a running browser; transports carry text and objects; close ends it all',
  needsFakeBrowser, async (t) => {
    const browser = await launchFake(t);
    assert.equal(browser.launched.imagePath, fakeBrowser);
    assert.equal(browser.pid, browser.launched.pid);
    assert.ok(alive(browser.pid));
    const status = await browser.session.status();
    assert.equal(status.phase, 'running');
    assert.ok(status.remainingMs > 0, 'the lease is held');
    assert.equal(browser.lease.running, true);

    await withoutUnhandledRejections(async () => {
      // Text, as Puppeteer sends it: a 100 kB message crosses in several chunks.
      const text = browser.transport();
      const heard = listen(text);
      const big = JSON.stringify({ id: 1, method: 'Test.echo', params: { blob: 'z'.repeat(100000) } });
      text.send(big);
      assert.equal(await heard.next(), big);
      assert.throws(() => browser.transport(), { code: 'transport-busy' });
      text.close();
      text.close();
      assert.deepEqual(heard.closes, ['closed']);
      text.send('{"id":2,"method":"Dropped"}');

      // Objects, as Playwright sends them.
      const objects = browser.transport({ objects: true });
      const got = listen(objects);
      objects.send({ id: 3, method: 'Test.object', params: { n: 3, text: 'ü\u2028' } });
      assert.deepEqual(await got.next(), { id: 3, method: 'Test.object', params: { n: 3, text: 'ü\u2028' } });
      // Nothing dropped reached the browser: only the second message came back.
      assert.equal(got.messages.length, 1);

      const pids = (await browser.session.status()).processes.map((entry) => entry.pid);
      const end = await browser.close();
      assert.equal(end.status, 0);
      // An ordinary end is reported by the client session from the watch agent's result.
      assert.equal(end.stopped?.reason, 'guardian-exited');
      assert.deepEqual(got.closes.length, 1);
      objects.send({ id: 4, method: 'After.close' });
      assert.ok(await waitFor(() => pids.every((pid) => !alive(pid))), 'a browser process is left');
      assert.equal(existsSync(browser.dataPipe.directory), false);
    });
  });

test('transport: closes once when the browser\'s DevTools output ends; a killed session closes it too',
  needsFakeBrowser, async (t) => {
    await withoutUnhandledRejections(async () => {
      const browser = await launchFake(t);
      const transport = browser.transport();
      const heard = listen(transport);
      // The fake browser exits when its input ends, which only the session can cause:
      // stopping its main process and killing it ends the DevTools output.
      process.kill(browser.pid, 'SIGKILL');
      assert.ok(await waitFor(() => heard.closes.length > 0), 'the transport did not close');
      assert.ok(['cdp-closed', 'data-pipe-ended', 'session-ended'].includes(String(heard.closes[0])));
      await browser.session.ended;
      assert.equal(heard.closes.length, 1);
      transport.send('{"id":1,"method":"After.end"}');
      // A transport made after the end closes on the next turn, once its handler is set.
      const late = createTransport(browser.session, browser.dataPipe);
      const lateClose = new Promise((resolve) => { late.onclose = resolve; });
      assert.equal(await lateClose, 'session-ended');
      late.send('{"id":2}');
    });

    await withoutUnhandledRejections(async () => {
      const browser = await launchFake(t);
      const transport = browser.transport({ objects: true });
      const heard = listen(transport);
      await browser.session.kill();
      assert.ok(await waitFor(() => heard.closes.length === 1));
      transport.send({ id: 1, method: 'After.kill' });
      await browser[Symbol.asyncDispose]();
    });
  });

test('CdpSession is no transport: a library that takes it for one fails at once, clearly',
  needsFakeBrowser, async (t) => {
    const browser = await launchFake(t);
    const cdp = new CdpSession(browser.session, browser.dataPipe);
    t.after(() => cdp.close());
    assert.equal(cdp.onmessage, null);
    assert.throws(() => { /** @type {any} */ (cdp).onmessage = () => {}; },
      { name: 'TypeError', message: /not a transport.*transport\(\)/ });
    assert.throws(() => cdp.send('{"id":1,"method":"Browser.getVersion"}'), /not a transport/);
    assert.throws(() => cdp.send(/** @type {any} */ ({ id: 1, method: 'Browser.getVersion' })), /not a transport/);
  });

test('requests: a default timeout, a timeout of their own, abort; a late answer is dropped', async (t) => {
  assert.equal(DEFAULT_REQUEST_TIMEOUT_MS, 30000);
  const session = await startSession(binary, { testSession: true, requestTimeoutMs: 300 });
  t.after(() => session.kill());
  assert.equal(session.requestTimeoutMs, 300);
  const unexpected = [];
  session.on('unexpected-line', (line) => unexpected.push(line));

  // An aborted signal gives up before anything is sent.
  await assert.rejects(session.status({ signal: AbortSignal.abort() }), { code: 'aborted', detail: 'status' });

  // A stopped root agent answers nothing: each wait ends its own way. (Stopped for well
  // under the 2 s after which the watch agent would end the session.)
  process.kill(session.nativePid, 'SIGSTOP');
  const abort = new AbortController();
  setTimeout(() => abort.abort(new Error('enough')), 100);
  const [byDefault, ownTimeout, aborted, unlimited] = await Promise.allSettled([
    session.status(),
    session.request('ticket', {}, { timeoutMs: 150 }),
    session.status({ signal: abort.signal, timeoutMs: 0 }),
    Promise.race([
      session.status({ timeoutMs: 0 }),
      new Promise((resolve) => setTimeout(() => resolve('still waiting'), 500)),
    ]),
  ]);
  process.kill(session.nativePid, 'SIGCONT');
  assert.deepEqual(
    [byDefault, ownTimeout, aborted].map((settled) => settled.status === 'rejected' && settled.reason.code),
    ['timeout', 'timeout', 'aborted']);
  assert.ok(byDefault.status === 'rejected' && byDefault.reason instanceof CordwellError);
  assert.match(/** @type {any} */ (byDefault).reason.message, /no answer within 300 ms/);
  assert.equal(/** @type {any} */ (aborted).reason.cause.message, 'enough');
  assert.deepEqual(unlimited, { status: 'fulfilled', value: 'still waiting' });

  // The answers to what was given up come late and are dropped; the session goes on.
  const answered = await session.request('no-such-command', {}, { timeoutMs: 5000 }).catch((error) => error);
  assert.equal(answered.code, 'MAC_GUARD_REJECTED');
  assert.deepEqual(unexpected, []);
  const end = await session.close();
  assert.equal(end.status, 0);
});

test('DevTools commands: a timeout and abort of their own; a late answer is dropped', needsFakeBrowser,
  async (t) => {
    const session = await startSession(binary);
    const pipe = await openDataPipe();
    t.after(async () => { await session.kill(); await pipe.close(); });
    await session.init({ executable: fakeBrowser, upstreamPort: 9, dataPipe: pipe });
    const keeper = keepLease(session);
    t.after(() => keeper.stop());
    await keeper.ready;
    const launched = await session.launch([], { cdpPipe: true });
    const cdp = new CdpSession(session, pipe);
    assert.deepEqual(await cdp.send('Test.echo', {}, { timeoutMs: 5000 }), {});

    // A stopped browser reads nothing and answers nothing.
    process.kill(launched.pid, 'SIGSTOP');
    const abort = new AbortController();
    setTimeout(() => abort.abort(), 50);
    const [timedOut, aborted] = await Promise.allSettled([
      cdp.send('Test.slow', {}, { timeoutMs: 200 }),
      cdp.send('Test.slow', {}, { sessionId: 'page', signal: abort.signal }),
    ]);
    assert.equal(timedOut.status === 'rejected' && timedOut.reason.code, 'timeout');
    assert.equal(timedOut.status === 'rejected' && timedOut.reason.detail, 'Test.slow');
    assert.equal(aborted.status === 'rejected' && aborted.reason.code, 'aborted');
    process.kill(launched.pid, 'SIGCONT');
    // The echoes of both come now and answer nothing; the next command works.
    assert.deepEqual(await cdp.send('Test.after', { n: 1 }), {});
    keeper.stop();
    assert.equal((await session.close()).status, 0);
  });

test('launch: refused arguments end the session before the promise rejects; abort gives up',
  needsFakeBrowser, async () => {
    const before = new Set(childPids());
    await assert.rejects(
      launch({ cordwell: binary, executable: fakeBrowser, upstreamPort: 9, args: ['--no-sandbox'] }),
      { code: 'MAC_GUARD_REJECTED' });
    await assert.rejects(launch({ cordwell: binary, executable: fakeBrowser, upstreamPort: 9, leaseMs: 10 }),
      { code: 'invalid-option', message: /leaseMs/ });
    const abort = new AbortController();
    const launching = launch({ cordwell: binary, executable: fakeBrowser, upstreamPort: 9, signal: abort.signal });
    // Given up while the session starts, whatever the machine's speed.
    setImmediate(() => abort.abort());
    await assert.rejects(launching, { code: 'aborted' });
    // No Cordwell child of this process is left running.
    assert.ok(await waitFor(() => childPids().every((pid) => before.has(pid))), 'a Cordwell child is left');
  });

