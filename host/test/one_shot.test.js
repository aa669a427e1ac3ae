import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import {
  capabilities, inspectProcess, stopOwnedProcess, suspendOwnedProcess, swapUpdateBundles,
} from '../src/index.js';
import { binary, scratch, sleeper, waitFor } from './helpers.js';

test('capabilities: the report line and status 0', async () => {
  const { status, result } = await capabilities(binary);
  assert.equal(status, 0);
  assert.equal(result?.ok, true);
  assert.equal(result?.protocol, 2);
  assert.equal(typeof result?.guardian, 'boolean');
});

test('owned process: inspect, refuse a wrong identity, suspend, stop', async (t) => {
  const target = sleeper();
  t.after(() => target.kill());

  const inspected = await inspectProcess(binary, { pid: target.pid });
  assert.equal(inspected.status, 0);
  assert.equal(inspected.result?.matches, true);
  assert.equal(inspected.result?.pid, target.pid);
  const identity = {
    pid: target.pid, startTicks: inspected.result?.startTicks, imagePath: inspected.result?.imagePath,
  };
  assert.match(identity.startTicks, /^[0-9]+$/);

  // A wrong start time: reported, never signalled.
  const wrong = await stopOwnedProcess(binary, { ...identity, startTicks: '1' });
  assert.equal(wrong.status, 0);
  assert.equal(wrong.result?.matches, false);
  assert.equal(wrong.result?.startTicks, identity.startTicks);

  const suspended = await suspendOwnedProcess(binary, identity);
  assert.deepEqual([suspended.status, suspended.result?.matches], [0, true]);
  // The signal is sent, not awaited: the stop shows in the process state soon after.
  const state = () => readFileSync(`/proc/${target.pid}/stat`, 'utf8').split(') ')[1][0];
  assert.ok(await waitFor(() => state() === 'T'), `state ${state()}`);

  const stopped = await stopOwnedProcess(binary, identity);
  assert.equal(stopped.status, 0);
  assert.deepEqual(stopped.result, { matches: false, ok: true, running: false });
  assert.equal((await target.exited).signal, 'SIGKILL');
});

test('owned process: malformed arguments give status 2 and no line', async () => {
  const refused = await inspectProcess(binary, { pid: 0 });
  assert.deepEqual(refused, { status: 2, result: null });
});

test('bundle swap: exchanged, then refused for a badly named stage', async (t) => {
  const { directory, remove } = scratch();
  t.after(remove);
  const installed = join(directory, 'Demo.app');
  const staged = join(directory, 'Demo.app.qnnew-42');
  mkdirSync(installed);
  mkdirSync(staged);
  writeFileSync(join(installed, 'version'), 'old');
  writeFileSync(join(staged, 'version'), 'new');

  const swapped = await swapUpdateBundles(binary, installed, staged);
  assert.equal(swapped.status, 0);
  assert.equal(swapped.result?.exchanged, true);
  assert.equal(readFileSync(join(installed, 'version'), 'utf8'), 'new');
  assert.equal(readFileSync(join(staged, 'version'), 'utf8'), 'old');

  const refused = await swapUpdateBundles(binary, installed, join(directory, 'Demo.app.qnnew-'));
  assert.deepEqual(refused, { status: 2, result: null });
});
