// `import { puppeteer } from 'cordwell-host'` (or 'cordwell-host/puppeteer'): Puppeteer's
// launch(), with its users' options, for a Cordwell-supervised browser, resolving with
// Puppeteer's own Browser. puppeteer-core (or puppeteer) is loaded on first use.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { cordwellOf, launchDropIn } from './dropin.js';

/** @type {import('./dropin.js').Flavour} */
const flavour = {
  name: 'Puppeteer',
  packages: ['puppeteer-core', 'puppeteer'],
  defaultTimeout: 30000,
  defaults: (headless, devtools, load) => load().defaultArgs({ headless, devtools, args: [] })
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

/**
 * Puppeteer's launch() and friends over Cordwell.
 */
export const puppeteer = {
  /**
   * Starts a Cordwell session and its browser, and resolves with Puppeteer's Browser;
   * its close() ends the session. Options as Puppeteer's (`executablePath`, `headless`,
   * `args`, `userDataDir`, `timeout`, `env`, `dumpio`, `defaultViewport`,
   * `ignoreDefaultArgs`, `slowMo`, `protocolTimeout`) and Cordwell's (`cordwell`,
   * `upstreamPort`, `leaseMs`, `confinement`).
   * @param {import('./dropin.js').DropInOptions & { defaultViewport?: object | null, protocolTimeout?: number }} [options]
   * @returns {Promise<any>} Puppeteer's Browser
   */
  launch: (options) => launchDropIn(flavour, options),
  /**
   * The session behind a Browser of `launch()`.
   * @param {object} browser
   */
  cordwellOf: (browser) => cordwellOf(browser),
};

export { cordwellOf };
