// What bench/host-launch.mjs compares: each library's own launch() of Chromium and the
// host library's drop-in launch() of the same Chromium under Cordwell. Each loads its
// library when first called, as a program that imports it loads it before its launch.
import { createRequire } from 'node:module';

const require = createRequire(new URL('../host/package.json', import.meta.url));
const executablePath = '/usr/lib/chromium/chromium';
const host = () => import(new URL('../host/src/index.js', import.meta.url).href);

/** Each launch by name: resolves with the library's Browser. */
export const launchers = {
  // Its own launch needs a temporary profile too; it removes it itself.
  'Puppeteer, its own launch()': async () => require('puppeteer-core').launch({ executablePath, headless: true }),
  'Puppeteer, cordwell-host launch()': async () => (await host()).puppeteer.launch({ executablePath }),
  'Playwright, its own launch()': async () =>
    require('playwright-core').chromium.launch({ executablePath, headless: true }),
  'Playwright, its own launch(), sandbox on': async () =>
    require('playwright-core').chromium.launch({ executablePath, headless: true, chromiumSandbox: true }),
  'Playwright, cordwell-host launch()': async () => (await host()).chromium.launch({ executablePath }),
};

/** Loads every library now, so that no launch pays for it. */
export async function loadLibraries() {
  require('puppeteer-core');
  require('playwright-core');
  await host();
}

/**
 * Launches, loads `url` in a new page and closes; resolves with when the page had loaded
 * (performance.now()).
 * @param {() => Promise<any>} launchBrowser
 * @param {string} url
 */
export async function toLoadedPage(launchBrowser, url) {
  const browser = await launchBrowser();
  const page = await browser.newPage();
  await page.goto(url);
  const loaded = performance.now();
  await browser.close();
  return loaded;
}
