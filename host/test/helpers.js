// Shared by the host library's tests: where the built binaries are, and checks that a
// session left nothing behind.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repository = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
/** The Cordwell binary under test: scripts/test passes the build's path. */
export const binary = process.env.CORDWELL_BINARY ?? join(repository, 'build', 'Cordwell');
export const chromium = '/usr/lib/chromium/chromium';
export const haveChromium = existsSync(chromium);

/** @param {number} pid */
export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return /** @type {NodeJS.ErrnoException} */ (error).code !== 'ESRCH';
  }
}

/**
 * Waits until `predicate` holds, polling every 20 ms, for at most `timeoutMs`.
 * @param {() => boolean | Promise<boolean>} predicate
 * @param {number} [timeoutMs]
 */
export async function waitFor(predicate, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await predicate()) return true;
    if (Date.now() > deadline) return false;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/** A private scratch directory, removed by the returned function. */
export function scratch() {
  const directory = mkdtempSync(join(tmpdir(), 'cordwell-host-test-'));
  return { directory, remove: () => rmSync(directory, { recursive: true, force: true }) };
}

/**
 * Starts `sleep 600` as a process that a test may inspect, suspend and kill.
 * @returns {{ pid: number, exited: Promise<{ code: number | null, signal: string | null }>, kill: () => void }}
 */
export function sleeper() {
  const child = spawn('/bin/sleep', ['600'], { stdio: 'ignore' });
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal }));
  });
  return {
    pid: /** @type {number} */ (child.pid),
    exited: /** @type {Promise<{ code: number | null, signal: string | null }>} */ (exited),
    kill: () => { child.kill('SIGKILL'); },
  };
}

/** The fake browser of the launch tests: it copies its DevTools input back as output. */
export const fakeBrowser = process.env.CORDWELL_FAKE_BROWSER ?? join(repository, 'build', 'fixture_fake_browser');

/** Pids of this process's living children (of any of its threads). */
export function childPids() {
  /** @type {number[]} */
  const pids = [];
  for (const task of readdirSync(`/proc/${process.pid}/task`)) {
    try {
      const text = readFileSync(`/proc/${process.pid}/task/${task}/children`, 'utf8').trim();
      if (text) pids.push(...text.split(/\s+/).map(Number));
    } catch {}
  }
  return pids;
}
