// Where the Cordwell binary and the browser are, when the caller does not say: each
// search goes through a fixed list of places, and a failure names every place tried.
import { accessSync, closeSync, constants, openSync, readSync, realpathSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { basename, dirname, isAbsolute, join } from 'node:path';
import { debug } from './debug.js';
import { CordwellError } from './errors.js';
import { CHROMIUM_NAMES } from './explain.js';
import { packageRoot } from './package_root.js';

/** The platform package that carries the binaries for this machine. */
export const PLATFORM_PACKAGE = `@cordwell/${process.platform}-${process.arch}`;

/** Browsers' usual install paths, the real binaries first, wrapper scripts after. */
export const USUAL_BROWSER_PATHS = [
  '/usr/lib/chromium/chromium',
  '/usr/lib/chromium-browser/chromium-browser',
  '/usr/lib64/chromium-browser/chromium-browser',
  '/opt/google/chrome/chrome',
  '/opt/google/chrome-beta/chrome',
  '/opt/microsoft/msedge/msedge',
  '/opt/brave.com/brave/brave',
  '/usr/bin/chromium',
  '/usr/bin/chromium-browser',
  '/usr/bin/google-chrome',
  '/usr/bin/google-chrome-stable',
  '/usr/bin/microsoft-edge',
];

/**
 * @param {string} path
 * @returns {boolean}
 */
function isExecutableFile(path) {
  try {
    if (!statSync(path).isFile()) return false;
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

/**
 * The first bytes of a file, or an empty buffer when it cannot be read.
 * @param {string} path
 * @param {number} length
 */
function head(path, length) {
  let descriptor;
  try {
    descriptor = openSync(path, 'r');
    const buffer = Buffer.alloc(length);
    return buffer.subarray(0, readSync(descriptor, buffer, 0, length, 0));
  } catch {
    return Buffer.alloc(0);
  } finally {
    if (descriptor !== undefined) closeSync(descriptor);
  }
}

/** @param {string} path */
const isElf = (path) => head(path, 4).equals(Buffer.from([0x7f, 0x45, 0x4c, 0x46]));
/** @param {string} path */
const isScript = (path) => head(path, 2).toString('latin1') === '#!';

/**
 * The browser binary that a launcher script runs (Debian's /usr/bin/chromium runs
 * /usr/lib/chromium/chromium), found among the absolute paths the script names, its
 * simple variables expanded; null when none is a browser binary.
 * @param {string} script
 * @returns {string | null}
 */
export function binaryOfScript(script) {
  const text = head(script, 65536).toString('utf8');
  /** @type {Map<string, string>} */
  const variables = new Map();
  for (const [, name, value] of text.matchAll(/^[ \t]*(?:export[ \t]+)?([A-Za-z_]\w*)=["']?([^"'\s;`]*)["']?[ \t]*$/gm)) {
    if (!variables.has(name)) variables.set(name, value);
  }
  /** @param {string} line */
  const expand = (line) => {
    let result = line;
    for (let round = 0; round < 4; round++) {
      result = result.replace(/\$\{?([A-Za-z_]\w*)\}?/g, (whole, name) => variables.get(name) ?? whole);
    }
    return result;
  };
  let here = dirname(script);
  try {
    here = dirname(realpathSync(script));
  } catch {}
  const candidates = [];
  for (const [path] of expand(text).matchAll(/\/[\w.+-]+(?:\/[\w.+-]+)+/g)) {
    candidates.push(path, join(path, 'chromium'), join(path, 'chrome'), join(path, 'chromium-browser'));
  }
  // Launchers that run a binary beside themselves ("$HERE/chrome").
  candidates.push(join(here, 'chrome'), join(here, 'chromium'), join(here, 'msedge'), join(here, 'brave'));
  return candidates.find((path) => CHROMIUM_NAMES.test(basename(path)) && isExecutableFile(path) && isElf(path))
    ?? null;
}

/**
 * Whether a launcher script is one a package installed (root's, in a system directory,
 * writable by root alone), which the library resolves to the binary it runs.
 * @param {string} path
 */
function isSystemLauncher(path) {
  try {
    const real = realpathSync(path);
    const entry = statSync(real);
    return entry.uid === 0 && (entry.mode & 0o022) === 0 && /^\/(?:usr|opt)\//.test(real);
  } catch {
    return false;
  }
}

/**
 * Checks a browser path and resolves a launcher script to the binary it runs: Cordwell
 * proves that the process it started is the executable it was given, which a script
 * never is.
 * @param {string} path
 * @param {string} source where the path came from, for the message
 * @returns {string}
 */
function checkedBrowser(path, source) {
  if (!isAbsolute(path)) {
    throw new CordwellError('browser-not-found', 'relative', {
      hint: `the browser (${source}) must be given by its absolute path, not ${JSON.stringify(path)}`,
    });
  }
  if (!isExecutableFile(path)) {
    throw new CordwellError('browser-not-found', 'missing', {
      hint: `there is no executable browser at ${path} (${source})`,
    });
  }
  if (!isScript(path)) {
    // A link to the binary: the binary itself is what runs, and what Cordwell proves.
    const real = realpathSync(path);
    if (real !== path) debug('browser: %s is a link; using %s', path, real);
    return real;
  }
  const binary = binaryOfScript(path);
  if (binary && isSystemLauncher(path)) {
    debug('browser: %s is a launcher script; using the binary it runs, %s', path, binary);
    return binary;
  }
  if (binary) {
    // A wrapper of the user's may do what the binary alone would not: never skipped silently.
    throw new CordwellError('browser-not-found', 'script', {
      hint: `${path} (${source}) is a wrapper script, which Cordwell cannot run in the browser's place (it must ` +
        `start the real binary to prove what runs): give the binary it runs, ${binary}, and the switches the ` +
        'wrapper adds in args',
    });
  }
  throw new CordwellError('browser-not-found', 'script', {
    hint: `${path} (${source}) is a script that starts the browser, not the browser itself, and Cordwell ` +
      'must start the real binary to prove what runs: give the binary the script runs (read its "exec" ' +
      'line; for Debian\'s chromium it is /usr/lib/chromium/chromium)',
  });
}

/**
 * The browser to launch: the given path, else CORDWELL_BROWSER of `env`, else the first
 * of the usual install paths; a launcher script is resolved to the binary it runs.
 * @param {string | undefined} given
 * @param {NodeJS.ProcessEnv} [env]
 * @returns {string}
 */
export function findBrowser(given, env = process.env) {
  if (given !== undefined) return checkedBrowser(given, 'as given');
  if (env.CORDWELL_BROWSER) return checkedBrowser(env.CORDWELL_BROWSER, 'from CORDWELL_BROWSER');
  const found = USUAL_BROWSER_PATHS.find(isExecutableFile);
  if (found) return checkedBrowser(found, 'found in its usual place');
  throw new CordwellError('browser-not-found', 'none', {
    hint: `no Chromium-family browser in its usual places (${USUAL_BROWSER_PATHS.join(', ')}): install ` +
      'one (Debian: apt-get install chromium), or give its binary as executablePath or CORDWELL_BROWSER',
  });
}

/**
 * In an Electron app's archive, files that must be run are unpacked beside it.
 * @param {string} path
 */
function unpacked(path) {
  return path.replace(/([\\/])app\.asar([\\/])/, '$1app.asar.unpacked$2');
}

/**
 * The places searched for Cordwell when neither the option nor CORDWELL_BINARY names it.
 * @param {{ resourcesPath?: string }} [electron] Electron's process.resourcesPath
 * @returns {string[]}
 */
export function cordwellCandidates({ resourcesPath } = /** @type {any} */ (process)) {
  const candidates = [];
  try {
    const require = createRequire(join(packageRoot, 'package.json'));
    const manifest = require.resolve(`${PLATFORM_PACKAGE}/package.json`);
    candidates.push(unpacked(join(dirname(manifest), 'bin', 'Cordwell')));
  } catch {}
  candidates.push(join(packageRoot, 'bin', 'Cordwell'));
  // A clone of the repository: the host package beside the build directory.
  candidates.push(join(packageRoot, '..', 'build', 'Cordwell'));
  if (typeof resourcesPath === 'string' && resourcesPath) {
    candidates.push(join(resourcesPath, 'cordwell', 'Cordwell'),
      join(resourcesPath, 'app.asar.unpacked', 'node_modules', ...PLATFORM_PACKAGE.split('/'), 'bin', 'Cordwell'));
  }
  return candidates.map(unpacked);
}

/**
 * Cordwell starts its agents with the runner beside it: a copy without it cannot start.
 * @param {string} path
 * @param {string} source
 * @returns {string}
 */
function checkedCordwell(path, source) {
  if (!isAbsolute(path)) {
    throw new CordwellError('cordwell-not-found', 'relative', {
      hint: `the Cordwell binary (${source}) must be given by its absolute path, not ${JSON.stringify(path)}`,
    });
  }
  if (!isExecutableFile(path)) {
    throw new CordwellError('cordwell-not-found', 'missing', { hint: `there is no executable Cordwell at ${path} (${source})` });
  }
  const runner = join(dirname(path), 'launchctl');
  if (!isExecutableFile(runner)) {
    throw new CordwellError('cordwell-not-found', 'runner', {
      hint: `Cordwell at ${path} (${source}) has no runner beside it: copy launchctl from the same build ` +
        `to ${runner}`,
    });
  }
  return path;
}

/**
 * The Cordwell binary: the given path, else CORDWELL_BINARY of `env`, else the platform
 * package (`@cordwell/linux-x64`...), the package's own bin/, a repository build beside
 * it, and an Electron app's resources.
 * @param {string | undefined} given
 * @param {NodeJS.ProcessEnv} [env]
 * @returns {string}
 */
export function findCordwell(given, env = process.env) {
  if (given !== undefined) return checkedCordwell(given, 'as given');
  if (env.CORDWELL_BINARY) return checkedCordwell(env.CORDWELL_BINARY, 'from CORDWELL_BINARY');
  const candidates = cordwellCandidates();
  const found = candidates.find(isExecutableFile);
  if (found) return checkedCordwell(found, 'found beside the package');
  throw new CordwellError('cordwell-not-found', 'none', {
    hint: `no Cordwell binary found (tried ${candidates.join(', ')}): install ${PLATFORM_PACKAGE}, ` +
      'set CORDWELL_BINARY, or give its absolute path as the option "cordwell"',
  });
}

/**
 * Why Cordwell could not prove that the process it started is the browser it was given.
 * @param {string} executable
 * @returns {string}
 */
export function spawnOwnershipProblem(executable) {
  if (isScript(executable)) {
    const binary = binaryOfScript(executable);
    return `${executable} is a script that starts the browser, not the browser itself, and Cordwell proves ` +
      `that what runs is the executable it was given: give ${binary ?? 'the binary the script runs'} instead`;
  }
  return `the process Cordwell started could not be proved to be ${executable}: give the browser's real ` +
    'binary (not a launcher or a link to one), and check that it is not replaced while it starts';
}
