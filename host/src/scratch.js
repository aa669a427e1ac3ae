// The host library's own directories in the temporary directory (data pipes, temporary
// browser profiles): each name carries its owner process's pid and start time, so that
// what a crashed host left is recognised and removed at the next launch of any host of
// the same user, and nothing of a live host is ever touched.
import { readFileSync, readlinkSync, lstatSync, readdirSync, rmSync } from 'node:fs';
import { chmod, mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { debug } from './debug.js';

const OWNED = /^cordwell-(?:host|profile)-(\d+)\.(\d+)-[A-Za-z0-9]{6}$/;
const CHROMIUM_TEMPORARY = /^\.?org\.chromium\.Chromium\.[A-Za-z0-9]+$/;

/**
 * A process's start time in clock ticks since boot, or null when it is gone.
 * @param {number} pid
 * @returns {string | null}
 */
function startTicks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The command name may hold spaces and parentheses: fields count from the last ")".
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19] ?? null;
  } catch {
    return null;
  }
}

const owner = `${process.pid}.${startTicks(process.pid) ?? 0}`;

/**
 * Makes a private directory (0700) named after this process.
 * @param {'host' | 'profile'} kind
 * @param {string} [parent]
 * @returns {Promise<string>}
 */
export async function makeOwnDirectory(kind, parent = tmpdir()) {
  const directory = await mkdtemp(join(parent, `cordwell-${kind}-${owner}-`));
  await chmod(directory, 0o700);
  return directory;
}

/**
 * Removes the temporary directory Chromium made for a profile's singleton socket (the
 * profile's "SingletonSocket" link points into it), which a killed browser leaves.
 * @param {string} profile
 */
export function removeChromiumTemporary(profile) {
  let target;
  try {
    target = dirname(readlinkSync(join(profile, 'SingletonSocket')));
  } catch {
    return;
  }
  if (dirname(target) !== tmpdir() || !CHROMIUM_TEMPORARY.test(basename(target))) return;
  try {
    const entry = lstatSync(target);
    if (!entry.isDirectory() || entry.uid !== process.geteuid?.()) return;
    rmSync(target, { recursive: true, force: true });
    debug('removed the browser\'s temporary directory %s', target);
  } catch {}
}

/**
 * Removes the directories of this user's hosts that are gone.
 * @param {string} [parent]
 */
export function sweepAbandoned(parent = tmpdir()) {
  let names;
  try {
    names = readdirSync(parent);
  } catch {
    return;
  }
  for (const name of names) {
    const match = OWNED.exec(name);
    if (!match || startTicks(Number(match[1])) === match[2]) continue;
    const path = join(parent, name);
    try {
      const entry = lstatSync(path);
      if (!entry.isDirectory() || entry.uid !== process.geteuid?.()) continue;
      if (name.startsWith('cordwell-profile-')) removeChromiumTemporary(path);
      rmSync(path, { recursive: true, force: true });
      debug('removed %s, left by a host that is gone', path);
    } catch {}
  }
}
