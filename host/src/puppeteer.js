// `import { puppeteer } from 'cordwell-host'` (or 'cordwell-host/puppeteer'): Puppeteer's
// launch(), with its users' options, for a Cordwell-supervised browser, resolving with
// Puppeteer's own Browser. puppeteer-core (or puppeteer) is loaded on first use.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { refusal } from './arguments.js';
import { findBrowser } from './discover.js';
import { cordwellOf, findLibrary, launchDropIn, mainOf } from './dropin.js';

/** @type {import('./dropin.js').Flavour} */
const flavour = {
  name: 'Puppeteer',
  packages: ['puppeteer-core', 'puppeteer'],
  defaultTimeout: 30000,
  defaults: async (headless, devtools, load) => mainOf(await load()).defaultArgs({ headless, devtools, args: [] })
    .filter((/** @type {string} */ argument) => argument.startsWith('-')),
  // Downloads go where Browser.setDownloadBehavior says; one given at launch is granted.
  downloads: (options) => {
    const path = options.downloadBehavior?.downloadPath;
    if (typeof path !== 'string' || path === '') return null;
    mkdirSync(resolve(path), { recursive: true });
    return resolve(path);
  },
  connect: (library, launched, options) => library.connect({
    transport: launched.transport(),
    ...pick(options, ['defaultViewport', 'slowMo', 'protocolTimeout', 'targetFilter', 'acceptInsecureCerts',
      'downloadBehavior', 'networkEnabled']),
  }),
  closeGracefully: async (browser, launched) => {
    // Puppeteer's own close of a connected browser asks it to quit and disconnects once
    // answered, before the browser has written its profile out: the session ends by
    // itself when the browser's main process has exited.
    await Object.getPrototypeOf(browser).close.call(browser);
    await launched.session.ended;
  },
};

/**
 * The options a caller gave among `names`.
 * @param {Record<string, any>} options
 * @param {string[]} names
 */
function pick(options, names) {
  return Object.fromEntries(names.filter((name) => options[name] !== undefined).map((name) => [name, options[name]]));
}

/** The Puppeteer the program imported, loaded on first use. */
let library = /** @type {(() => Promise<any>) | null} */ (null);
const loadPuppeteer = () => {
  library ??= findLibrary(flavour);
  return library();
};

/**
 * Starts a Cordwell session and its browser, and resolves with Puppeteer's Browser; its
 * close() ends the session. Options as Puppeteer's (`executablePath`, `channel`,
 * `headless`, `args`, `userDataDir`, `timeout`, `env`, `dumpio`, `devtools`,
 * `defaultViewport`, `ignoreDefaultArgs`, `enableExtensions`, `slowMo`, `protocolTimeout`,
 * `downloadBehavior`) and Cordwell's (`cordwell`, `upstreamPort`, `leaseMs`, `confinement`).
 * @param {import('./dropin.js').DropInOptions & { defaultViewport?: object | null, protocolTimeout?: number, channel?: string,
 *   enableExtensions?: boolean | string[], downloadBehavior?: { policy: string, downloadPath?: string } }} [options]
 * @returns {Promise<import('puppeteer-core').Browser>} Puppeteer's Browser
 */
export const launch = (options) => launchDropIn(flavour, options);

/**
 * Puppeteer's own connect(), of the copy the program imported: a second connection to a
 * browser of launch() takes `{ transport: cordwellOf(browser).transport() }`.
 * @param {import('puppeteer-core').ConnectOptions} options
 * @returns {Promise<import('puppeteer-core').Browser>}
 */
export const connect = async (options) => mainOf(await loadPuppeteer()).connect(options);

/**
 * The browser launch() runs when given no executablePath (CORDWELL_BROWSER, else the
 * usual install paths).
 * @returns {string}
 */
export const executablePath = () => findBrowser(undefined, process.env);

/**
 * The switches launch() gives the browser, as Puppeteer's defaultArgs() lists them,
 * without those Cordwell refuses or sets itself.
 * @param {{ headless?: boolean | 'shell', devtools?: boolean, args?: string[], userDataDir?: string }} [options]
 * @returns {Promise<string[]>}
 */
export const defaultArgs = async (options = {}) => mainOf(await loadPuppeteer()).defaultArgs(options)
  .filter((/** @type {string} */ argument) => refusal(argument) === null);

/**
 * Puppeteer's launch() and friends over Cordwell.
 */
export const puppeteer = {
  launch,
  connect,
  executablePath,
  defaultArgs,
  /**
   * The session behind a Browser of `launch()`.
   * @param {object} browser
   */
  cordwellOf: (browser) => cordwellOf(browser),
};

export { cordwellOf };
export default puppeteer;
