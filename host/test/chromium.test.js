// The host library against a real Chromium. Chromium refuses to run as root with its
// sandbox, and Cordwell refuses "--no-sandbox": these tests run as an unprivileged
// user in a delegated cgroup subtree (scripts/test does that when it runs as root).
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { CdpSession, keepLease, openDataPipe, startSession } from '../src/index.js';
import { alive, binary, chromium, haveChromium, waitFor } from './helpers.js';

const skip = !haveChromium ? 'Chromium is not installed'
  : process.getuid?.() === 0 ? 'Chromium keeps its sandbox only without root' : false;

const chromiumArguments = (/** @type {string} */ profile) => [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage', `--user-data-dir=${profile}`,
];

test('Chromium: DevTools over the pipes, a 120 kB command answered, every process gone at the end',
  { skip }, async (t) => {
    const profile = mkdtempSync(join(tmpdir(), 'cordwell-chromium-'));
    t.after(() => rmSync(profile, { recursive: true, force: true }));
    const session = await startSession(binary);
    t.after(() => session.kill());
    const pipe = await openDataPipe();
    t.after(() => pipe.close());
    await session.init({ executable: chromium, upstreamPort: 9, dataPipe: pipe });
    const keeper = keepLease(session, { remainingMs: 30000 });
    t.after(() => keeper.stop());
    await keeper.ready;
    const launched = await session.launch(chromiumArguments(profile), { cdpPipe: true });
    assert.equal(launched.imagePath, chromium);

    const cdp = new CdpSession(session, pipe);
    const version = await cdp.send('Browser.getVersion');
    assert.match(version.product, /Chrom/);
    const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
    const text = 'y'.repeat(120000);
    const evaluated = await cdp.send('Runtime.evaluate', { expression: `"${text}".length` }, sessionId);
    assert.equal(evaluated.result.value, text.length);
    await assert.rejects(cdp.send('No.such', {}), { name: 'CdpError' });

    const status = await session.status();
    assert.ok(status.processes.length >= 2, 'Chromium runs several processes');
    assert.ok(status.processes.some((entry) => entry.pid === launched.pid));
    const pids = status.processes.map((entry) => entry.pid);

    keeper.stop();
    const end = await session.close();
    assert.equal(end.status, 0);
    assert.ok(await waitFor(() => pids.every((pid) => !alive(pid))), 'a Chromium process is left');
  });
