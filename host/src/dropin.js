// What the Puppeteer and Playwright entry points share: their users' launch options
// checked and turned into a Cordwell launch (the library's default switches, headless, a
// temporary profile, the display), the library connected through a transport, and its
// Browser's close() made to end the session.
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, readSync, rmSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { homedir } from 'node:os';
import { dirname, isAbsolute, join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { firstRefused, nameOf, refusal } from './arguments.js';
import { debug } from './debug.js';
import { findBrowser } from './discover.js';
import { CordwellError } from './errors.js';
import { checkLaunchOptions, expectOption, launch } from './launch.js';
import { esModules, packageRoot } from './package_root.js';
import { makeSessionScratch, removeChromiumTemporary } from './scratch.js';

/** How much of the browser's log an error quotes. */
const LOG_KEPT = 4000;

/** The launched browser behind each library Browser that an entry point made. */
const sessions = new WeakMap();

/**
 * The Cordwell side of a Browser made by `puppeteer.launch()` or `chromium.launch()` of
 * this package: its session (the gate, `status`, events), lease and transports.
 * @param {object} browser a Puppeteer or Playwright Browser
 * @returns {import('./launch.js').LaunchedBrowser}
 */
export function cordwellOf(browser) {
  // A persistent context of Playwright's stands for its browser.
  const launched = sessions.get(browser) ?? sessions.get(/** @type {any} */ (browser)?.browser?.());
  if (!launched) {
    throw new CordwellError('invalid-option', null, {
      hint: 'this Browser was not launched by cordwell-host\'s puppeteer.launch() or chromium.launch()',
    });
  }
  return launched;
}

/**
 * @typedef {object} DropInOptions
 * @property {string} [executablePath] the browser's binary (default: CORDWELL_BROWSER, then
 *   the usual install paths; a launcher script is resolved to the binary it runs)
 * @property {boolean | 'new' | 'shell'} [headless] default true
 * @property {string[]} [args] browser arguments, after the defaults
 * @property {boolean | string[]} [ignoreDefaultArgs] true: none of the library's default
 *   switches; a list: all but those
 * @property {string} [userDataDir] the profile (default: a temporary one, removed at the end)
 * @property {number} [timeout] milliseconds for the whole launch, 0 for no limit
 * @property {NodeJS.ProcessEnv} [env] the browser's environment as the library documents it:
 *   given, all of it but the variables of the browser's own view (HOME, TMPDIR,
 *   XDG_RUNTIME_DIR, USER, LOGNAME); left out, only what a browser needs of this process's
 *   (the display, the locale, the time zone, fonts)
 * @property {boolean} [dumpio] the browser's log copied to this process's standard error,
 *   its end quoted when the browser exits during start-up
 * @property {boolean} [devtools] open DevTools for each tab (implies headless false)
 * @property {number} [slowMo] passed to the library
 * @property {string} [downloadsPath] Playwright: where accepted downloads are saved (granted to the browser)
 * @property {string} [tracesDir] Playwright: where traces are kept
 * @property {string} [cordwell] the Cordwell binary (default: CORDWELL_BINARY, then beside the package)
 * @property {number} [upstreamPort] a SOCKS5 proxy on 127.0.0.1 (default: one of the library's own)
 * @property {number} [leaseMs] each grant of the lease, 2000 to 300000 (default 30000)
 * @property {'namespaces'} [confinement] require the browser's own namespaces
 * @property {import('./session.js').NetworkPolicy} [network] where the browser may connect (see launch())
 * @property {number} [startTimeoutMs]
 * @property {number} [requestTimeoutMs]
 * @property {AbortSignal} [signal]
 */

/**
 * What differs between the two libraries.
 * @typedef {object} Flavour
 * @property {string} name "Puppeteer" or "Playwright"
 * @property {string[]} packages the library's package names, first found first used
 * @property {number} defaultTimeout
 * @property {(headless: boolean, devtools: boolean, load: () => Promise<any>) => string[] | Promise<string[]>} defaults the
 *   library's default switches (headless included, profile excluded); `load` gives the
 *   library, for a flavour whose defaults come from it
 * @property {(options: any, scratch: import('./scratch.js').SessionScratch) => string | null} downloads the
 *   directory the library's options have the browser save downloads in, made here and granted, or null
 * @property {(library: any, launched: import('./launch.js').LaunchedBrowser, options: any, timeoutMs: number) => Promise<any>} connect
 * @property {(browser: any, launched: import('./launch.js').LaunchedBrowser) => Promise<void>} closeGracefully
 *   asks the browser to quit, so that a profile that stays is written out
 */

/**
 * A library module's main export (Puppeteer's default object, Playwright's exports).
 * @param {any} module
 */
export function mainOf(module) {
  return module.default ?? module;
}

/**
 * The directory of the package that holds `file`, the package named `name`.
 * @param {string} file
 * @param {string} name
 * @returns {string | null}
 */
function packageDirectory(file, name) {
  for (let directory = dirname(file); directory !== dirname(directory); directory = dirname(directory)) {
    try {
      if (JSON.parse(readFileSync(join(directory, 'package.json'), 'utf8')).name === name) return directory;
    } catch {}
  }
  return null;
}

/**
 * The ES modules entry of an installed package, from its "exports" (its "import"
 * condition), or null when it has none.
 * @param {string} directory
 */
function esEntry(directory) {
  try {
    const manifest = JSON.parse(readFileSync(join(directory, 'package.json'), 'utf8'));
    let entry = manifest.exports?.['.'] ?? manifest.exports;
    for (let depth = 0; entry && typeof entry === 'object' && depth < 4; depth++) {
      entry = entry.import ?? entry.node ?? entry.default;
    }
    return typeof entry === 'string' ? join(directory, entry) : null;
  } catch {
    return null;
  }
}

/**
 * Where the program's own modules are looked up from: its main script's directory (the
 * program imported the library from there), else the working directory, and this
 * package's own directory last.
 */
function programBases() {
  const main = process.argv[1];
  const bases = [];
  if (main && isAbsolute(main)) bases.push(main);
  bases.push(join(process.cwd(), 'index.js'), join(packageRoot, 'package.json'));
  return bases;
}

/**
 * Finds the first of a library's packages that is installed, as the program itself
 * finds it (so that the Browser it is handed comes from the copy it imported: its
 * classes, errors and query handlers), and gives a function that loads it on first use:
 * its ES modules build when this package was imported as ES modules, its CommonJS build
 * when it was required. Loading takes a few hundred milliseconds (Playwright's), which
 * the launch then spends while the browser starts instead of before.
 * @param {Flavour} flavour
 * @returns {() => Promise<any>} the module (its namespace: mainOf() gives its main export)
 */
export function findLibrary(flavour) {
  for (const name of flavour.packages) {
    let path = null;
    let require = null;
    for (const base of programBases()) {
      require = createRequire(base);
      try {
        path = require.resolve(name);
        break;
      } catch {}
    }
    if (path === null || require === null) continue;
    const directory = packageDirectory(path, name);
    const entry = esModules && directory ? esEntry(directory) : null;
    debug('%s: using %s', flavour.name, entry ?? path);
    const found = /** @type {NodeJS.Require} */ (require);
    const chosen = /** @type {string} */ (path);
    /** @type {Promise<any> | null} */
    let library = null;
    return () => {
      library ??= entry ? import(pathToFileURL(entry).href) : Promise.resolve(found(chosen));
      return library;
    };
  }
  throw new CordwellError('peer-missing', flavour.packages[0], {
    hint: `${flavour.name} is not installed beside cordwell-host: npm install ${flavour.packages[0]} ` +
      `(${flavour.packages.join(' or ')}; no browser download is needed)`,
  });
}

/**
 * Copies what a file gains to standard error until stopped (the browser's log, for
 * dumpio), keeping its last few thousand bytes for an error message.
 * @param {string} path
 */
function followLog(path) {
  let offset = 0;
  let recent = Buffer.alloc(0);
  const copy = () => {
    let descriptor;
    try {
      descriptor = openSync(path, 'r');
      const buffer = Buffer.alloc(65536);
      for (;;) {
        const count = readSync(descriptor, buffer, 0, buffer.length, offset);
        if (count <= 0) break;
        offset += count;
        const chunk = buffer.subarray(0, count);
        process.stderr.write(chunk);
        recent = Buffer.concat([recent, chunk]).subarray(-LOG_KEPT);
      }
    } catch {} finally {
      if (descriptor !== undefined) closeSync(descriptor);
    }
  };
  const timer = setInterval(copy, 200);
  timer.unref();
  return {
    /** Stops, after a last copy. */
    stop: () => {
      clearInterval(timer);
      copy();
    },
    /** The end of what was copied. */
    recent: () => recent.toString('utf8'),
  };
}

/**
 * The display of a headful browser: the switches that name it, and what the browser's
 * environment (Cordwell's, which it inherits) must carry. An X11 display (DISPLAY, which
 * Xwayland also sets on a Wayland desktop) goes in as "--display="; a Wayland one as its
 * socket's absolute path in WAYLAND_DISPLAY, since Chromium takes no switch for it.
 * @param {NodeJS.ProcessEnv} env
 * @returns {{ args: string[], env: NodeJS.ProcessEnv }}
 */
export function displayArguments(env) {
  if (env.DISPLAY) return { args: ['--ozone-platform=x11', `--display=${env.DISPLAY}`], env: {} };
  const name = env.WAYLAND_DISPLAY;
  if (name) {
    const runtime = env.XDG_RUNTIME_DIR;
    if (!isAbsolute(name) && !(runtime && isAbsolute(runtime))) {
      throw new CordwellError('no-display', 'wayland', {
        hint: `WAYLAND_DISPLAY names the socket ${JSON.stringify(name)} in XDG_RUNTIME_DIR, which is not set to an ` +
          'absolute path: set XDG_RUNTIME_DIR as the desktop session does, give WAYLAND_DISPLAY as the ' +
          'socket\'s absolute path, or launch headless',
      });
    }
    const socket = isAbsolute(name) ? name : join(/** @type {string} */ (runtime), name);
    let isSocket = false;
    try {
      isSocket = statSync(socket).isSocket();
    } catch {}
    if (!isSocket) {
      throw new CordwellError('no-display', 'wayland', {
        hint: `no Wayland compositor listens at ${socket} (from WAYLAND_DISPLAY): start the browser from the ` +
          'desktop session, or launch headless',
      });
    }
    return { args: ['--ozone-platform=wayland'], env: { WAYLAND_DISPLAY: socket } };
  }
  throw new CordwellError('no-display', 'none', {
    hint: 'headless: false needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set: run on a desktop, ' +
      'under Xvfb (xvfb-run node app.js), or leave headless at its default (true)',
  });
}

/** What a browser needs of this process's environment when the caller gives none. */
const PASSED_ON = /^(?:DISPLAY|WAYLAND_DISPLAY|XAUTHORITY|LANG|LANGUAGE|LC_[A-Z_]+|TZ|TZDIR|FONTCONFIG_FILE|FONTCONFIG_PATH|XDG_SESSION_TYPE|XDG_CURRENT_DESKTOP|XDG_SESSION_DESKTOP|DESKTOP_SESSION|GDK_BACKEND|GTK_THEME|LIBGL_ALWAYS_SOFTWARE|NO_AT_BRIDGE|GOOGLE_API_KEY|GOOGLE_DEFAULT_CLIENT_ID|GOOGLE_DEFAULT_CLIENT_SECRET)$/;

/** The variables of the browser's own view, which Cordwell sets. */
const OWN_TO_THE_VIEW = new Set(['HOME', 'TMPDIR', 'XDG_RUNTIME_DIR', 'USER', 'LOGNAME']);

/**
 * The variables the browser gets besides those of its view: all of the `env` the caller
 * gave (the library's users pass the browser's environment there), else the display's,
 * the locale's, the time zone's and the fonts' of this process's.
 * @param {NodeJS.ProcessEnv} env
 * @param {boolean} given
 * @returns {Record<string, string>}
 */
export function browserEnvironment(env, given) {
  /** @type {Record<string, string>} */
  const passed = {};
  for (const [name, value] of Object.entries(env)) {
    if (typeof value !== 'string' || value.includes('\0') || !/^[A-Za-z_][A-Za-z0-9_]*$/.test(name)) continue;
    if (OWN_TO_THE_VIEW.has(name) || !(given || PASSED_ON.test(name))) continue;
    passed[name] = value;
  }
  return passed;
}

/**
 * What a headful browser must be granted to reach its display: the X11 authority file
 * (XAUTHORITY, else ~/.Xauthority, which the browser's empty home lacks) read-only, and a
 * Wayland socket outside the runtime directory, which Cordwell shows the browser itself.
 * @param {NodeJS.ProcessEnv} env the browser's, the display's variables included
 * @returns {{ grants: import('./launch.js').Grant[], environment: Record<string, string> }}
 */
export function displayGrants(env) {
  /** @type {import('./launch.js').Grant[]} */
  const grants = [];
  /** @type {Record<string, string>} */
  const environment = {};
  if (env.DISPLAY) {
    const authority = env.XAUTHORITY || join(env.HOME || homedir(), '.Xauthority');
    if (isAbsolute(authority) && existsSync(authority)) {
      grants.push({ path: authority, writable: false });
      environment.XAUTHORITY = authority;
    }
  } else if (env.WAYLAND_DISPLAY && isAbsolute(env.WAYLAND_DISPLAY) && !env.WAYLAND_DISPLAY.startsWith('/run/user/')) {
    grants.push({ path: env.WAYLAND_DISPLAY, writable: true });
  }
  return { grants, environment };
}

/**
 * Turns the library user's options into Cordwell's launch, connects the library and
 * makes its Browser's close() end the session.
 * @param {Flavour} flavour
 * @param {DropInOptions} [options]
 * @returns {Promise<any>} the library's own Browser
 */
export async function launchDropIn(flavour, options = {}) {
  expectOption(options !== null && typeof options === 'object' && !Array.isArray(options),
    `${flavour.name.toLowerCase()}.launch() takes an options object`);
  const {
    executablePath, args = [], ignoreDefaultArgs = false, dumpio = false, devtools = false,
    env = process.env, signal, cordwell, upstreamPort, leaseMs, confinement, startTimeoutMs, requestTimeoutMs,
    network,
  } = options;
  // The profile is granted by its path, which Cordwell resolves: a relative one is taken
  // from this process's directory, as the library's own launch does.
  const userDataDir = typeof options.userDataDir === 'string' && options.userDataDir !== ''
    ? resolve(options.userDataDir) : options.userDataDir;
  // As the libraries document it: devtools changes the default, never an explicit headless.
  const headless = options.headless ?? !devtools;
  const timeout = options.timeout ?? flavour.defaultTimeout;
  expectOption(headless === true || headless === false || headless === 'new' || headless === 'shell',
    `headless must be true, false, "new" or "shell", not ${JSON.stringify(headless)}`);
  expectOption(ignoreDefaultArgs === true || ignoreDefaultArgs === false ||
    (Array.isArray(ignoreDefaultArgs) && ignoreDefaultArgs.every((entry) => typeof entry === 'string')),
  'ignoreDefaultArgs must be true, false or an array of switches');
  expectOption(userDataDir === undefined || (typeof userDataDir === 'string' && userDataDir !== ''),
    `userDataDir must be a directory's path, not ${JSON.stringify(userDataDir)}`);
  expectOption(typeof timeout === 'number' && timeout >= 0, `timeout must be milliseconds (0: none), not ${timeout}`);
  expectOption(executablePath === undefined || typeof executablePath === 'string',
    `executablePath must be the browser binary's absolute path, not ${JSON.stringify(executablePath)}`);
  expectOption(env !== null && typeof env === 'object', 'env must be an object of environment variables');
  const optionsAny = /** @type {any} */ (options);
  expectOption(optionsAny.proxy === undefined, 'Cordwell relays the browser\'s traffic itself: give a SOCKS5 ' +
    'proxy on 127.0.0.1 as upstreamPort instead of proxy (or nothing, for the library\'s own)');
  expectOption(optionsAny.browser === undefined || optionsAny.browser === 'chrome',
    `Cordwell launches Chromium-family browsers only, not ${JSON.stringify(optionsAny.browser)}`);
  refuseUnserved(optionsAny);
  const channelBrowser = channelExecutable(optionsAny.channel, executablePath);
  const extensions = optionsAny.enableExtensions;
  expectOption(extensions === undefined || typeof extensions === 'boolean' ||
    (Array.isArray(extensions) && extensions.every((path) => typeof path === 'string' && isAbsolute(path) && existsSync(path))),
  'enableExtensions must be true, false or an array of the absolute paths of unpacked extensions that exist');
  // The user's own arguments: checked now, with Cordwell's launch options.
  checkLaunchOptions({ upstreamPort, args, leaseMs, startTimeoutMs, requestTimeoutMs, confinement, network });
  const profileArgument = args.find((argument) => nameOf(argument) === 'user-data-dir');
  expectOption(!(profileArgument && userDataDir), 'give the profile once: userDataDir or --user-data-dir, not both');
  const executable = findBrowser(executablePath ?? channelBrowser, env);
  const display = headless === false ? displayArguments(env) : { args: [], env: {} };
  const loadLibrary = findLibrary(flavour);

  const environment = { ...browserEnvironment({ ...env, ...display.env }, options.env !== undefined) };
  const reach = headless === false ? displayGrants({ ...env, ...display.env }) : { grants: [], environment: {} };
  Object.assign(environment, reach.environment);

  /** @type {(() => void | Promise<void>)[]} */
  const cleanups = [];
  /** @type {import('./launch.js').Grant[]} */
  const grants = [];
  let profile = userDataDir ?? (profileArgument ? profileArgument.slice(profileArgument.indexOf('=') + 1) : null);
  /** @type {{ stop: () => void, recent: () => string } | null} */
  let log = null;
  let logFile = null;
  try {
    // Everything of the session's in one private directory: the data pipe, the temporary
    // profile, the uploads and downloads, the log.
    const scratch = await makeSessionScratch();
    cleanups.push(() => {
      if (profile === join(scratch.directory, 'profile')) removeChromiumTemporary(profile);
      rmSync(scratch.directory, { recursive: true, force: true });
    });
    grants.push(...reach.grants);
    if (profile === null) {
      profile = join(scratch.directory, 'profile');
      mkdirSync(profile, { mode: 0o700 });
    } else {
      const kept = profile;
      // Cordwell grants the profile to the browser, and it must exist for that.
      mkdirSync(kept, { recursive: true, mode: 0o700 });
      cleanups.push(() => removeChromiumTemporary(kept));
    }
    const downloads = flavour.downloads(options, scratch);
    if (downloads !== null && downloads !== scratch.downloads) grants.push({ path: downloads, writable: true });
    if (dumpio) {
      const logs = join(scratch.directory, 'log');
      mkdirSync(logs, { mode: 0o700 });
      grants.push({ path: logs, writable: true });
      logFile = join(logs, 'browser.log');
      cleanups.push(() => log?.stop());
    }
    let defaults = ignoreDefaultArgs === true ? [] : (await flavour.defaults(headless !== false, devtools, loadLibrary))
      .filter((argument) => refusal(argument) === null && nameOf(argument) !== 'user-data-dir');
    if (Array.isArray(ignoreDefaultArgs)) defaults = defaults.filter((argument) => !ignoreDefaultArgs.includes(argument));
    if (extensions === true || Array.isArray(extensions)) {
      defaults = defaults.filter((argument) => argument !== '--disable-extensions');
    }
    if (Array.isArray(extensions) && extensions.length > 0) {
      defaults.push(`--load-extension=${extensions.join(',')}`);
      for (const path of extensions) grants.push({ path, writable: false });
    }
    const launchArgs = [...defaults, ...display.args, ...args];
    if (!profileArgument) launchArgs.push(`--user-data-dir=${profile}`);
    if (logFile) launchArgs.push('--enable-logging', `--log-file=${logFile}`);
    // A first page unless a URL or the library's defaults say otherwise.
    if (!launchArgs.some((argument) => !argument.startsWith('-') || nameOf(argument) === 'no-startup-window')) {
      launchArgs.push('about:blank');
    }
    const refused = firstRefused(launchArgs);
    if (refused) throw new Error(`a default argument is refused: ${refused.argument}`);

    const deadline = timeout > 0 ? AbortSignal.timeout(timeout) : null;
    const combined = deadline && signal ? AbortSignal.any([deadline, signal]) : deadline ?? signal;
    debug('%s.launch: %s %s', flavour.name, executable, launchArgs.join(' '));
    /** @type {import('./launch.js').LaunchedBrowser} */
    let launched;
    try {
      launched = await launch({
        cordwell, executable, upstreamPort, args: launchArgs, leaseMs, startTimeoutMs, requestTimeoutMs,
        env: { ...env, ...display.env }, confinement, signal: combined ?? undefined, cleanups: [...cleanups].reverse(),
        scratch, grants, environment, network,
      });
    } catch (error) {
      throw await timedOut(error, deadline, timeout, flavour, loadLibrary);
    } finally {
      // launch() runs them from now on, once the session has ended.
      cleanups.length = 0;
    }
    if (logFile) log = followLog(logFile);
    let outputEnded = false;
    const onOutputEnd = () => { outputEnded = true; };
    launched.session.once('cdp-closed', onOutputEnd);
    let browser;
    try {
      browser = await flavour.connect(mainOf(await loadLibrary()), launched, options, timeout);
    } catch (error) {
      const stopped = launched.session.stopped;
      const exited = outputEnded || launched.dataPipe.hasEnded || stopped !== null || launched.session.hasEnded;
      await launched.close();
      if (exited) {
        const output = log?.recent() ?? '';
        throw new CordwellError('browser-exited', stopped?.reason ?? 'browser-exited', {
          cause: error,
          hint: 'the browser exited while it started' +
            (output ? `; its last output:\n${output}` : ' (launch with dumpio: true to see its output)'),
        });
      }
      throw error;
    }
    launched.session.off('cdp-closed', onOutputEnd);
    wireClose(flavour, browser, launched, userDataDir !== undefined || profileArgument !== undefined);
    sessions.set(browser, launched);
    return browser;
  } catch (error) {
    for (const cleanup of cleanups.splice(0)) {
      try { await cleanup(); } catch {}
    }
    throw error;
  }
}

/**
 * A launch given up for the caller's time limit rejects with the library's own
 * TimeoutError (carrying the code "timeout"), as the library's own launch does.
 * @param {unknown} error
 * @param {AbortSignal | null} deadline
 * @param {number} timeout
 * @param {Flavour} flavour
 * @param {() => Promise<any>} loadLibrary
 */
async function timedOut(error, deadline, timeout, flavour, loadLibrary) {
  if (!(deadline?.aborted && error instanceof CordwellError && error.code === 'aborted')) return error;
  const message = `the browser was not ready within ${timeout} ms (the option timeout; 0 waits without limit)`;
  /** @type {any} */
  let TimeoutError = null;
  try {
    const module = await loadLibrary();
    TimeoutError = flavour.name === 'Playwright' ? (module.errors ?? mainOf(module).errors)?.TimeoutError
      : module.TimeoutError ?? mainOf(module).TimeoutError;
  } catch {}
  if (typeof TimeoutError !== 'function') return new CordwellError('timeout', 'launch', { cause: error, hint: message });
  const timedOutError = new TimeoutError(`Timed out after ${timeout} ms while waiting for the browser to start: ${message}`,
    { cause: error });
  timedOutError.code = 'timeout';
  return timedOutError;
}

/**
 * Refuses what the drop-ins cannot serve, before anything starts, saying what to do.
 * @param {Record<string, any>} options
 */
function refuseUnserved(options) {
  expectOption(options.chromiumSandbox === undefined || options.chromiumSandbox === true,
    'chromiumSandbox: false is refused: Cordwell always keeps Chromium\'s sandbox on (the browser runs as an ' +
    'ordinary user in namespaces of its own); leave chromiumSandbox out');
  expectOption(options.pipe === undefined || options.pipe === true,
    'pipe: false is refused: Cordwell gives the browser its DevTools connection over a pipe only, never a port; ' +
    'leave pipe out, and reach the browser from this process (cordwellOf(browser).transport())');
  expectOption(options.debuggingPort === undefined,
    'debuggingPort is refused: Cordwell gives the browser its DevTools connection over a pipe only, never a ' +
    'port; leave it out, and reach the browser from this process (cordwellOf(browser).transport())');
}

/** Where each channel's browser is installed on Linux. */
const CHANNELS = {
  chrome: '/opt/google/chrome/chrome',
  'chrome-beta': '/opt/google/chrome-beta/chrome',
  'chrome-dev': '/opt/google/chrome-unstable/chrome',
  'chrome-canary': '/opt/google/chrome-canary/chrome',
  msedge: '/opt/microsoft/msedge/msedge',
  'msedge-beta': '/opt/microsoft/msedge-beta/msedge',
  'msedge-dev': '/opt/microsoft/msedge-dev/msedge',
};

/**
 * The browser of a channel ("chrome", "msedge-beta"...): its installed binary, refused
 * when it is missing, as the libraries' own launch does ("chromium" is the default).
 * @param {unknown} channel
 * @param {string | undefined} executablePath
 * @returns {string | undefined}
 */
function channelExecutable(channel, executablePath) {
  if (channel === undefined || channel === 'chromium' || channel === 'chromium-headless-shell') return undefined;
  const known = typeof channel === 'string' ? /** @type {Record<string, string>} */ (CHANNELS)[channel] : undefined;
  expectOption(known !== undefined,
    `channel ${JSON.stringify(channel)} is unknown: give one of ${Object.keys(CHANNELS).join(', ')}, or executablePath`);
  expectOption(executablePath === undefined, 'give the browser once: channel or executablePath, not both');
  if (!existsSync(known)) {
    throw new CordwellError('browser-not-found', 'channel', {
      hint: `the channel ${JSON.stringify(channel)} is not installed (no ${known}): install it, or leave channel out ` +
        'for the Chromium found in its usual place, or give executablePath',
    });
  }
  return known;
}

/**
 * The library's Browser.close() ends the session too, and resolves once Cordwell has
 * exited and the temporary profile is gone. A profile that stays is first written out:
 * the browser is asked to quit, for at most a few seconds.
 * @param {Flavour} flavour
 * @param {any} browser
 * @param {import('./launch.js').LaunchedBrowser} launched
 * @param {boolean} profileStays
 */
function wireClose(flavour, browser, launched, profileStays) {
  /** @type {Promise<void> | null} */
  let closing = null;
  const close = async () => {
    if (profileStays && !launched.session.hasEnded) {
      await Promise.race([
        flavour.closeGracefully(browser, launched).catch(() => {}),
        new Promise((resolve) => setTimeout(resolve, 5000).unref()),
      ]);
    }
    await launched.close();
  };
  Object.defineProperty(browser, 'close', {
    configurable: true,
    writable: true,
    value: () => {
      closing ??= close();
      return closing;
    },
  });
}
