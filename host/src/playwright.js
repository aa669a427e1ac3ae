// `import { chromium } from 'cordwell-host'` (or 'cordwell-host/playwright'): Playwright's
// chromium.launch(), with its users' options, for a Cordwell-supervised browser, resolving
// with Playwright's own Browser. playwright-core (or playwright) is loaded on first use.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { CordwellError } from './errors.js';
import { findBrowser } from './discover.js';
import { cordwellOf, findLibrary, launchDropIn, mainOf } from './dropin.js';

/** The features Playwright turns off and on in every Chromium it launches. */
const DISABLED_FEATURES = [
  'AvoidUnnecessaryBeforeUnloadCheckSync', 'DestroyProfileOnBrowserClose', 'HttpsUpgrades',
  'HttpsFirstBalancedModeAutoEnable', 'LensOverlay', 'MediaRouter', 'PaintHolding',
  'SuppressFullscreenFromUnfocusedView', 'ThirdPartyStoragePartitioning', 'AvoidCorsURLLoaderRestartOnRedirect',
  'TcpPortRandomizationWin', 'OptimizationHints', 'NetworkTimeServiceQuerying', 'AimEnabled', 'PreconnectToSearch',
  'msForceBrowserSignIn', 'msEdgeUpdateLaunchServicesPreferredVersion',
];
const ENABLED_FEATURES = ['CDPScreenshotNewSurface', 'SkipListAccountsWithoutGaiaCookies'];

/** Playwright's default Chromium switches (its "--no-sandbox" left out: Cordwell keeps the sandbox). */
export const PLAYWRIGHT_SWITCHES = [
  '--disable-field-trial-config', '--disable-background-networking', '--disable-background-timer-throttling',
  '--disable-backgrounding-occluded-windows', '--disable-back-forward-cache', '--disable-breakpad',
  '--disable-component-extensions-with-background-pages', '--disable-component-update',
  '--no-default-browser-check', '--disable-default-apps', '--disable-dev-shm-usage', '--disable-edgeupdater',
  '--disable-extensions', `--disable-features=${DISABLED_FEATURES.join(',')}`,
  `--enable-features=${ENABLED_FEATURES.join(',')}`, '--allow-pre-commit-input', '--disable-hang-monitor',
  '--disable-ipc-flooding-protection', '--disable-popup-blocking', '--disable-prompt-on-repost',
  '--disable-renderer-backgrounding', '--disable-updater-scheduler', '--force-color-profile=srgb',
  '--metrics-recording-only', '--optimization-guide-performance-class=8', '--no-first-run', '--password-store=basic',
  '--use-mock-keychain', '--no-service-autorun', '--disable-search-engine-choice-screen',
  '--unsafely-disable-devtools-self-xss-warnings', '--enable-unsafe-swiftshader', '--edge-skip-compat-layer-relaunch',
  '--disable-stack-profiler', '--disable-infobars', '--disable-sync', '--do-not-de-elevate',
];

/** What Playwright adds for a headless browser. */
const HEADLESS_SWITCHES = ['--headless', '--hide-scrollbars', '--mute-audio',
  '--blink-settings=primaryHoverType=2,availableHoverTypes=2,primaryPointerType=4,availablePointerTypes=4'];

/**
 * Where Playwright keeps what the browser downloads (and its traces): downloadsPath, else
 * tracesDir, else the session's downloads directory (removed with the session), made
 * when missing. Playwright's connection takes one directory for both.
 * @param {any} options
 * @param {import('./scratch.js').SessionScratch} scratch
 */
function artifactsDirectory(options, scratch) {
  const { downloadsPath, tracesDir } = options;
  for (const [name, value] of Object.entries({ downloadsPath, tracesDir })) {
    if (value !== undefined && (typeof value !== 'string' || value === '')) {
      throw new CordwellError('invalid-option', null, { hint: `${name} must be a directory's path, not ${JSON.stringify(value)}` });
    }
  }
  if (downloadsPath && tracesDir && resolve(downloadsPath) !== resolve(tracesDir)) {
    throw new CordwellError('invalid-option', null, {
      hint: 'through cordwell-host Playwright keeps downloads and traces in one directory: give downloadsPath and ' +
        'tracesDir the same directory, or only one of them',
    });
  }
  const chosen = downloadsPath || tracesDir;
  if (!chosen) return scratch.downloads;
  mkdirSync(resolve(chosen), { recursive: true });
  return resolve(chosen);
}

/**
 * Playwright's switches for a headless or headful browser, with DevTools or without.
 * @param {boolean} headless
 * @param {boolean} devtools
 */
function playwrightDefaults(headless, devtools) {
  return [...PLAYWRIGHT_SWITCHES, ...(headless ? HEADLESS_SWITCHES : []), ...(devtools ? ['--auto-open-devtools-for-tabs'] : [])];
}

/** @type {import('./dropin.js').Flavour} */
const flavour = {
  name: 'Playwright',
  packages: ['playwright-core', 'playwright'],
  defaultTimeout: 180000,
  // Like Playwright's own launch, no window at start: each page comes with its context.
  defaults: (headless, devtools) => [...playwrightDefaults(headless, devtools), '--no-startup-window'],
  downloads: (options, scratch) => artifactsDirectory(options, scratch),
  connect: (library, launched, options, timeoutMs) => library.chromium.connectOverCDP(
    launched.transport({ objects: true }),
    {
      timeout: timeoutMs, ...(options.slowMo === undefined ? {} : { slowMo: options.slowMo }),
      artifactsDir: artifactsDirectory(options, /** @type {any} */ (launched.scratch)),
    }),
  closeGracefully: async (browser, launched) => {
    // Playwright's own close only disconnects from a browser it did not start.
    const cdp = await browser.newBrowserCDPSession();
    cdp.send('Browser.close').catch(() => {});
    await launched.session.ended;
  },
};

/** A persistent context's browser starts with a window, as Playwright's own does. */
const persistentFlavour = {
  ...flavour,
  defaults: (/** @type {boolean} */ headless, /** @type {boolean} */ devtools) => playwrightDefaults(headless, devtools),
};

/** The options of chromium.launch() (and of launchPersistentContext) that the drop-in takes. */
const LAUNCH_OPTIONS = new Set(['executablePath', 'channel', 'headless', 'args', 'ignoreDefaultArgs', 'ignoreAllDefaultArgs',
  'timeout', 'env', 'slowMo', 'devtools', 'downloadsPath', 'tracesDir', 'chromiumSandbox', 'handleSIGINT', 'handleSIGTERM',
  'handleSIGHUP', 'logger', 'proxy', 'userDataDir', 'dumpio', 'cordwell', 'upstreamPort', 'leaseMs', 'confinement',
  'startTimeoutMs', 'requestTimeoutMs', 'signal']);

/** The Playwright the program imported, loaded on first use. */
let library = /** @type {(() => Promise<any>) | null} */ (null);
const loadPlaywright = () => {
  library ??= findLibrary(flavour);
  return library();
};

/**
 * Playwright's chromium.launch() and friends over Cordwell.
 */
export const chromium = {
  /**
   * Starts a Cordwell session and its browser, and resolves with Playwright's Browser;
   * its close() ends the session. Options as Playwright's (`executablePath`, `channel`,
   * `headless`, `args`, `ignoreDefaultArgs`, `timeout`, `env`, `slowMo`, `downloadsPath`,
   * `tracesDir`, plus `userDataDir` and `dumpio`) and Cordwell's (`cordwell`,
   * `upstreamPort`, `leaseMs`, `confinement`).
   * @param {import('./dropin.js').DropInOptions & { ignoreAllDefaultArgs?: boolean, channel?: string }} [options]
   * @returns {Promise<import('playwright-core').Browser>} Playwright's Browser
   */
  launch: (options) => launchDropIn(flavour, withAllDefaults(options)),
  /**
   * Playwright's launchPersistentContext(): the profile in `userDataDir` ('' for a
   * temporary one), its context resolved with its first page; the context's close() ends
   * the session after the profile is written out. Context options (viewport, locale...)
   * are not applied to that context and are refused, saying what to do instead.
   * @param {string} userDataDir
   * @param {import('./dropin.js').DropInOptions & { ignoreAllDefaultArgs?: boolean, channel?: string }} [options]
   * @returns {Promise<import('playwright-core').BrowserContext>}
   */
  launchPersistentContext: async (userDataDir, options = {}) => {
    if (typeof userDataDir !== 'string') {
      throw new CordwellError('invalid-option', null, { hint: 'launchPersistentContext() takes the profile\'s directory first (\'\' for a temporary one)' });
    }
    const contextOptions = Object.keys(options ?? {}).filter((name) => !LAUNCH_OPTIONS.has(name));
    if (contextOptions.length > 0) {
      throw new CordwellError('invalid-option', null, {
        hint: `the context options ${contextOptions.join(', ')} are not applied to a persistent context through ` +
          'cordwell-host: set them on its pages (page.setViewportSize(), ...), or use chromium.launch() and ' +
          'browser.newContext(options)',
      });
    }
    const browser = await launchDropIn(persistentFlavour,
      withAllDefaults({ ...options, userDataDir: userDataDir === '' ? undefined : userDataDir }));
    const context = browser.contexts()[0];
    Object.defineProperty(context, 'close', { configurable: true, writable: true, value: () => browser.close() });
    return context;
  },
  /**
   * Not served yet: refused, saying what to do instead.
   * @returns {Promise<never>}
   */
  launchServer: async () => {
    throw new CordwellError('invalid-option', null, {
      hint: 'launchServer() is not served through cordwell-host: Cordwell gives the browser its DevTools ' +
        'connection over a pipe only; launch() in the process that drives the browser',
    });
  },
  /**
   * Playwright's own chromium.connect(), of the copy the program imported.
   * @param {string | object} endpoint
   * @param {object} [options]
   */
  connect: async (endpoint, options) => mainOf(await loadPlaywright()).chromium.connect(endpoint, options),
  /**
   * Playwright's own chromium.connectOverCDP(), of the copy the program imported: a second
   * connection to a browser of launch() takes `cordwellOf(browser).transport({ objects: true })`.
   * @param {any} endpoint
   * @param {object} [options]
   */
  connectOverCDP: async (endpoint, options) => mainOf(await loadPlaywright()).chromium.connectOverCDP(endpoint, options),
  /** @returns {string} the browser launch() runs when given no executablePath */
  executablePath: () => findBrowser(undefined, process.env),
  /**
   * The session behind a Browser of `launch()`.
   * @param {object} browser
   */
  cordwellOf: (browser) => cordwellOf(browser),
  /** @returns {'chromium'} */
  name: () => 'chromium',
};

/**
 * Playwright's ignoreAllDefaultArgs is the drop-ins' ignoreDefaultArgs: true.
 * @param {any} options
 */
function withAllDefaults(options) {
  if (!options || options.ignoreAllDefaultArgs === undefined) return options;
  const { ignoreAllDefaultArgs, ...rest } = options;
  return ignoreAllDefaultArgs ? { ...rest, ignoreDefaultArgs: true } : rest;
}

export { cordwellOf };
export default { chromium };
