// What the library can tell about a failure beyond Cordwell's short code: each function
// returns a sentence for the error's hint, or null when it has nothing to add.
import { accessSync, constants, readFileSync, statSync } from 'node:fs';
import { basename, isAbsolute, join } from 'node:path';

/** Executables of the Chromium family, which refuse root while their sandbox is on. */
export const CHROMIUM_NAMES = /^(chromium|chrome|google-chrome|microsoft-edge|msedge|brave|headless[-_]shell|chrome-headless-shell)/i;

/**
 * What is wrong with a path given for an executable: relative, missing or not executable.
 * @param {string} path
 * @param {string} what "Cordwell binary", "browser executable"
 * @returns {string | null}
 */
export function executablePathProblem(path, what) {
  if (typeof path !== 'string' || !isAbsolute(path)) {
    return `the ${what} must be given by its absolute path, not ${JSON.stringify(path)}`;
  }
  try {
    if (!statSync(path).isFile()) return `the ${what} ${path} is not a regular file`;
    accessSync(path, constants.X_OK);
  } catch (error) {
    const code = /** @type {NodeJS.ErrnoException} */ (error).code;
    if (code === 'ENOENT' || code === 'ENOTDIR') return `there is no ${what} at ${path}`;
    return `the ${what} ${path} cannot be run by this user (${code})`;
  }
  return null;
}

/**
 * Chromium will not start as root unless its sandbox is off, and Cordwell refuses
 * "--no-sandbox": such a launch could only fail.
 * @param {string} executable
 * @returns {string | null}
 */
export function chromiumAsRootProblem(executable) {
  if (process.geteuid?.() !== 0 || !CHROMIUM_NAMES.test(basename(executable))) return null;
  return 'Chromium refuses to run as root with its sandbox on, and Cordwell does not allow ' +
    '"--no-sandbox": run the host as an ordinary user (on a systemd desktop, from the user\'s ' +
    'session; elsewhere inside a cgroup subtree that root delegated to that user)';
}

/**
 * The cgroup v2 directory this process lives in, or null without a cgroup2 hierarchy.
 * @returns {{ mount: string, path: string } | null}
 */
function ownCgroup() {
  const line = readFileSync('/proc/self/cgroup', 'utf8').split('\n').find((entry) => entry.startsWith('0::'));
  if (!line) return null;
  for (const entry of readFileSync('/proc/self/mountinfo', 'utf8').split('\n')) {
    const fields = entry.split(' ');
    const separator = fields.indexOf('-');
    if (separator > 0 && fields[separator + 1] === 'cgroup2' && fields[3] === '/') {
      // Mount points are octal-escaped there.
      const mount = fields[4].replace(/\\([0-7]{3})/g, (_, octal) => String.fromCharCode(parseInt(octal, 8)));
      return { mount, path: line.slice(3) };
    }
  }
  return null;
}

/**
 * Why a session could not start, when the reason is the host's cgroup: Cordwell puts the
 * session's processes in cgroups inside a subtree that the host's user may write, and
 * the kernel moves a process only between cgroups whose common ancestor it may write,
 * so the host itself must live inside such a subtree.
 * @returns {string | null}
 */
export function cgroupProblem() {
  if (process.geteuid?.() === 0) return null;
  let cgroup;
  try {
    cgroup = ownCgroup();
  } catch {
    return null;
  }
  if (!cgroup) return 'no cgroup2 hierarchy is mounted: Cordwell needs cgroup v2';
  try {
    accessSync(join(cgroup.mount, cgroup.path, 'cgroup.procs'), constants.W_OK);
    return null;
  } catch {
    return `this process lives in the cgroup ${cgroup.path}, which its user (uid ${process.geteuid?.()}) ` +
      'may not write, and no systemd manager of that user placed the session: on a systemd desktop ' +
      'start the app from the user\'s session or with systemd-run --user --scope APP; elsewhere have ' +
      'root make a cgroup, hand it and its cgroup.procs, cgroup.threads and cgroup.subtree_control ' +
      'to the user, and start the app inside it (preflight() names the paths)';
  }
}

/**
 * Why "launch" answered "cannot-launch", as far as the host can tell.
 * @param {{ granted: boolean, launched: boolean }} state
 * @returns {string | null}
 */
export function cannotLaunchProblem({ granted, launched }) {
  if (launched) return 'this session has launched its browser already: one launch per session';
  if (!granted) {
    return 'the session has no lease yet: take one before "launch" ' +
      '(keepLease(session) and await its ready, or a ticket and a grant)';
  }
  return 'the lease may have lapsed, or "init" was not done';
}
