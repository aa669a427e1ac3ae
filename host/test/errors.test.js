// Failures that the library explains beyond Cordwell's short codes, and its debug output.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { keepLease, launch, openDataPipe, startSession } from '../src/index.js';
import { binary, chromium, fakeBrowser, scratch } from './helpers.js';

const run = promisify(execFile);
const host = join(dirname(fileURLToPath(import.meta.url)), '..');
const needsFakeBrowser = { skip: existsSync(fakeBrowser) ? false : 'the fake browser is not built' };

test('a relative or missing Cordwell binary or browser executable is named as such', needsFakeBrowser,
  async (t) => {
    const { directory, remove } = scratch();
    t.after(remove);
    const notExecutable = join(directory, 'Cordwell');
    writeFileSync(notExecutable, '', { mode: 0o644 });
    for (const [path, hint] of [
      ['build/Cordwell', /must be given by its absolute path, not "build\/Cordwell"/],
      ['/nonexistent/Cordwell', /there is no Cordwell binary at \/nonexistent\/Cordwell/],
      [notExecutable, /cannot be run by this user/],
      ['/etc', /is not a regular file/],
    ]) {
      await assert.rejects(startSession(path), (error) => {
        assert.equal(/** @type {any} */ (error).code, 'session-start');
        assert.match(/** @type {Error} */ (error).message, /** @type {RegExp} */ (hint));
        return true;
      }, String(path));
    }

    const session = await startSession(binary);
    t.after(() => session.kill());
    const pipe = await openDataPipe();
    t.after(() => pipe.close());
    for (const [executable, hint] of [['chromium', /absolute path/], ['/nonexistent/chromium', /there is no/]]) {
      await assert.rejects(session.init({ executable, upstreamPort: 9, dataPipe: pipe }), (error) => {
        // Cordwell's own code and detail stay as they are.
        assert.deepEqual([/** @type {any} */ (error).code, /** @type {any} */ (error).detail],
          ['MAC_GUARD_REJECTED', 'executable']);
        assert.match(/** @type {Error} */ (error).message, /** @type {RegExp} */ (hint));
        return true;
      });
    }
  });

test('"cannot-launch" says that the lease is missing, or that the browser runs already', needsFakeBrowser,
  async (t) => {
    const session = await startSession(binary);
    t.after(() => session.kill());
    const pipe = await openDataPipe();
    await session.init({ executable: fakeBrowser, upstreamPort: 9, dataPipe: pipe });
    await assert.rejects(session.launch([], { cdpPipe: true }), {
      code: 'MAC_GUARD_REJECTED', detail: 'cannot-launch', message: /no lease yet.*keepLease/,
    });
    const keeper = keepLease(session);
    t.after(() => keeper.stop());
    await keeper.ready;
    await session.launch([], { cdpPipe: true });
    await assert.rejects(session.launch([], { cdpPipe: true }), { message: /launched its browser already/ });
    keeper.stop();
    assert.equal((await session.close()).status, 0);
  });

test('Chromium as root: refused at once, before a session starts, saying how to run unprivileged',
  { skip: process.geteuid?.() === 0 ? false : 'runs as root only' }, async (t) => {
    await assert.rejects(launch({ cordwell: binary, executable: chromium, upstreamPort: 9 }), {
      code: 'chromium-as-root', message: /refuses to run as root.*--no-sandbox.*ordinary user/s,
    });
    // The low-level launch too, once "init" named Chromium.
    if (!existsSync(chromium)) return;
    const session = await startSession(binary);
    t.after(() => session.kill());
    const pipe = await openDataPipe();
    await session.init({ executable: chromium, upstreamPort: 9, dataPipe: pipe });
    const keeper = keepLease(session);
    t.after(() => keeper.stop());
    await keeper.ready;
    await assert.rejects(session.launch(['--headless'], { cdpPipe: true }), { code: 'chromium-as-root' });
    assert.equal((await session.status()).launched, false);
  });

test('a host outside any cgroup subtree its user may write is told so, and how to fix it',
  { skip: process.geteuid?.() === 0 ? false : 'runs as root only' }, async () => {
    // An unprivileged uid of no user, in the cgroup this test runs in, which it may not write.
    const script = `
      import { startSession } from './src/index.js';
      startSession(${JSON.stringify(binary)}).then(
        (session) => { console.log('started'); return session.kill(); },
        (error) => console.log(JSON.stringify({ code: error.code, message: error.message })));`;
    const { stdout } = await run('setpriv', ['--reuid=48213', '--regid=48213', '--clear-groups', '--',
      process.execPath, '--input-type=module', '-e', script], { cwd: host, env: { PATH: process.env.PATH } });
    const result = JSON.parse(stdout);
    assert.notEqual(result.code, undefined, stdout);
    assert.match(result.message, /lives in the cgroup .* may not write.*systemd-run --user --scope APP.*cgroup\.procs/s);
  });

test('NODE_DEBUG=cordwell shows every line and change of state, secrets masked; nothing otherwise',
  needsFakeBrowser, async () => {
    const script = `
      import { keepLease, openDataPipe, startSession } from './src/index.js';
      const session = await startSession(${JSON.stringify(binary)});
      const pipe = await openDataPipe();
      await session.init({ executable: ${JSON.stringify(fakeBrowser)}, upstreamPort: 9, dataPipe: pipe });
      const keeper = keepLease(session);
      await keeper.ready;
      keeper.stop();
      await session.close();
      console.log(pipe.tokenBase64);`;
    const quiet = await run(process.execPath, ['--input-type=module', '-e', script], { cwd: host });
    assert.equal(quiet.stderr, '');

    const { stdout, stderr } = await run(process.execPath, ['--input-type=module', '-e', script],
      { cwd: host, env: { ...process.env, NODE_DEBUG: 'cordwell' } });
    const token = stdout.trim();
    const lines = stderr.trim().split('\n');
    assert.ok(lines.every((line) => line.startsWith('CORDWELL ')), stderr);
    for (const expected of [
      /starting .*Cordwell/, /< \{.*"type":"ready"/, /session \d+ ready/, /> \{.*"command":"init"/,
      /"dataPipeToken":"\(hidden\)"/, /< \{"id":"1","ok":true,"result":\{"port":\d+\}\}/,
      /data pipe .* connected/, /> \{.*"command":"grant"/, /"ticket":"\(hidden\)"/, /lease keeper stopped/,
      /session \d+: closing/, /< \{.*"type":"stopped"/, /session \d+ stopped: guardian-exited/,
      /session \d+ ended: status 0/,
    ]) {
      assert.ok(lines.some((line) => expected.test(line)), `no line matches ${expected}:\n${stderr}`);
    }
    assert.ok(token.length === 44 && !stderr.includes(token), 'the data pipe token is shown');
  });
