// `import { chromium } from 'cordwell-host'` (or 'cordwell-host/playwright'): Playwright's
// chromium.launch(), with its users' options, for a Cordwell-supervised browser, resolving
// with Playwright's own Browser. playwright-core (or playwright) is loaded on first use.
import { cordwellOf, launchDropIn } from './dropin.js';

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

/** @type {import('./dropin.js').Flavour} */
const flavour = {
  name: 'Playwright',
  packages: ['playwright-core', 'playwright'],
  defaultTimeout: 180000,
  // Like Playwright's own launch, no window at start: each page comes with its context.
  defaults: (headless, devtools) => [...PLAYWRIGHT_SWITCHES, ...(headless ? HEADLESS_SWITCHES : []),
    ...(devtools ? ['--auto-open-devtools-for-tabs'] : []), '--no-startup-window'],
  connect: (library, launched, options, timeoutMs) => library.chromium.connectOverCDP(
    launched.transport({ objects: true }),
    { timeout: timeoutMs, ...(options.slowMo === undefined ? {} : { slowMo: options.slowMo }) }),
  closeGracefully: async (browser, launched) => {
    // Playwright's own close only disconnects from a browser it did not start.
    const cdp = await browser.newBrowserCDPSession();
    cdp.send('Browser.close').catch(() => {});
    await launched.session.ended;
  },
};

/**
 * Playwright's chromium.launch() over Cordwell.
 */
export const chromium = {
  /**
   * Starts a Cordwell session and its browser, and resolves with Playwright's Browser;
   * its close() ends the session. Options as Playwright's (`executablePath`, `headless`,
   * `args`, `ignoreDefaultArgs`, `timeout`, `env`, `slowMo`, plus `userDataDir` and
   * `dumpio`) and Cordwell's (`cordwell`, `upstreamPort`, `leaseMs`, `confinement`).
   * @param {import('./dropin.js').DropInOptions} [options]
   * @returns {Promise<any>} Playwright's Browser
   */
  launch: (options) => launchDropIn(flavour, options),
  /**
   * The session behind a Browser of `launch()`.
   * @param {object} browser
   */
  cordwellOf: (browser) => cordwellOf(browser),
  /** @returns {'chromium'} */
  name: () => 'chromium',
};

export { cordwellOf };
