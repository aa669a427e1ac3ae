// The host library's own directories (each session's data pipe, temporary profile, uploads
// and downloads): all in one private directory of this user's in the temporary directory
// ("cordwell-host-<uid>", 0700, checked before every use), one directory per session in it. A
// browser is granted only its own session's profile, uploads and downloads, never the data
// pipe, and another user cannot even list the parent. Each name carries its owner
// process's pid and start time, so that what a crashed host left is recognised and removed
// at the next launch of any host of the same user, and nothing of a live host is ever
// touched.
import {
  closeSync, constants, fchmodSync, fstatSync, lstatSync, mkdirSync, openSync, readFileSync, readlinkSync, readdirSync,
  realpathSync, rmSync, unlinkSync, writeFileSync,
} from 'node:fs';
import { createHash } from 'node:crypto';
import { chmod, mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { debug } from './debug.js';
import { CordwellError } from './errors.js';

const OWNED = /^cordwell-(?:host|profile|session)-(\d+)\.(\d+)-[A-Za-z0-9]{6}$/;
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
 * This user's private directory for the sessions' scratch, "<temporary directory>/cordwell-host-<uid>"
 * with the temporary directory's links resolved: made when missing, and refused unless it
 * is a directory (not a link) that this user owns; its mode is set to 0700 through a
 * descriptor of the directory itself.
 * @returns {string}
 */
export function privateParent() {
  const uid = process.geteuid?.() ?? 0;
  const base = realpathSync(tmpdir());
  const path = join(base, `cordwell-host-${uid}`);
  try {
    mkdirSync(path, { mode: 0o700 });
  } catch (error) {
    if (/** @type {NodeJS.ErrnoException} */ (error).code !== 'EEXIST') throw error;
  }
  const refuse = (/** @type {string} */ why) => new CordwellError('invalid-option', 'scratch-directory', {
    hint: `${path}, where this library keeps each session's profile and data pipe, ${why}: remove it (or set ` +
      'TMPDIR to a directory of your own) and launch again',
  });
  let descriptor;
  try {
    descriptor = openSync(path, constants.O_RDONLY | constants.O_DIRECTORY | constants.O_NOFOLLOW);
  } catch (error) {
    const code = /** @type {NodeJS.ErrnoException} */ (error).code;
    if (code === 'ELOOP' || code === 'ENOTDIR') throw refuse('is a symbolic link or no directory');
    throw error;
  }
  try {
    const entry = fstatSync(descriptor);
    if (entry.uid !== uid) throw refuse(`belongs to another user (uid ${entry.uid})`);
    if ((entry.mode & 0o777) !== 0o700) fchmodSync(descriptor, 0o700);
  } finally {
    closeSync(descriptor);
  }
  return path;
}

/**
 * Makes a private directory (0700) named after this process.
 * @param {'host' | 'profile' | 'session'} kind
 * @param {string} [parent] default: this user's private directory
 * @returns {Promise<string>}
 */
export async function makeOwnDirectory(kind, parent = privateParent()) {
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
 * Removes the session directories of this user's hosts that are gone (and those that
 * earlier versions of this library left in the temporary directory itself).
 */
export function sweepAbandoned() {
  sweepDirectory(privateParent());
  sweepDirectory(tmpdir());
}

/**
 * Removes the directories in `parent` of this user's hosts that are gone.
 * @param {string} parent
 */
function sweepDirectory(parent) {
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
      if (name.startsWith('cordwell-session-')) removeChromiumTemporary(join(path, 'profile'));
      rmSync(path, { recursive: true, force: true });
      debug('removed %s, left by a host that is gone', path);
    } catch {}
  }
}

/**
 * A session's directory in this user's private directory, and what is made in it:
 * "uploads", the copies of the files given to the page's file inputs (granted to the
 * browser read-only), and "downloads", where the browser saves what it downloads unless
 * told a granted directory (granted writable). The data pipe's directory, made in it too,
 * is never granted.
 * @typedef {object} SessionScratch
 * @property {string} directory
 * @property {string} uploads
 * @property {string} downloads
 */

/**
 * Makes a session's directory with its "uploads" and "downloads".
 * @returns {Promise<SessionScratch>}
 */
export async function makeSessionScratch() {
  const directory = await makeOwnDirectory('session');
  const uploads = join(directory, 'uploads');
  const downloads = join(directory, 'downloads');
  mkdirSync(uploads, { mode: 0o700 });
  mkdirSync(downloads, { mode: 0o700 });
  return { directory, uploads, downloads };
}

/**
 * Holds a profile for this session's life: a lock in this user's private directory,
 * named after the profile's real path and holding this process's pid and start time,
 * so that a second launch on a profile that a running browser of any host of this user
 * holds is refused (Chromium's own lock cannot tell, since the pids it records are those
 * of the browser's own pid namespace). A lock whose host is gone is taken over. Returns
 * the function that releases it.
 * @param {string} profile an existing directory
 * @returns {() => void}
 */
export function lockProfile(profile) {
  const real = realpathSync(profile);
  const locks = join(privateParent(), 'profile-locks');
  try {
    mkdirSync(locks, { mode: 0o700 });
  } catch (error) {
    if (/** @type {NodeJS.ErrnoException} */ (error).code !== 'EEXIST') throw error;
  }
  const path = join(locks, createHash('sha256').update(real).digest('hex').slice(0, 32));
  for (let attempt = 0; attempt < 3; attempt++) {
    try {
      writeFileSync(path, `${owner}\n${real}\n`, { flag: 'wx', mode: 0o600 });
      return () => {
        try {
          if (readFileSync(path, 'utf8').startsWith(`${owner}\n`)) unlinkSync(path);
        } catch {}
      };
    } catch (error) {
      if (/** @type {NodeJS.ErrnoException} */ (error).code !== 'EEXIST') throw error;
    }
    let holder = '';
    try {
      holder = readFileSync(path, 'utf8').split('\n')[0];
    } catch {
      continue;
    }
    const [pid, ticks] = holder.split('.');
    if (pid && startTicks(Number(pid)) === ticks) {
      throw new CordwellError('invalid-option', 'profile-in-use', {
        hint: `the browser is already running for ${real} (a session of the host process ${pid}): close that ` +
          'browser first, or give another userDataDir',
      });
    }
    try {
      unlinkSync(path);
    } catch {}
  }
  throw new CordwellError('invalid-option', 'profile-in-use', { hint: `the profile ${real} could not be locked: launch again` });
}
