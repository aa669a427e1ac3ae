// Time to a usable page: each library's own launch() of Chromium against the host
// library's drop-in launch() of the same Chromium under Cordwell, both to a first page
// that has loaded a URL on 127.0.0.1, taken in turns (interleaved, in random order) so
// that both see the same load. Prints each median with the lowest and highest time, the
// ratio of the medians, whether it is within the goal (1.05x), and the spread of the
// ratios of each round's pair.
//
// Playwright's own launch() turns Chromium's sandbox off ("--no-sandbox") unless told
// chromiumSandbox: true; Cordwell never does. Its row is therefore also taken with the
// sandbox on, the same browser as under Cordwell, and the goal is judged against that
// row; the ratio to its default launch is printed beside it. Puppeteer's own launch keeps
// the sandbox by default.
//
//   node bench/host-launch.mjs [ROUNDS]   (as an unprivileged user in a delegated subtree;
//   as root: host/scripts/run-unprivileged node ../bench/host-launch.mjs)
// CORDWELL_BINARY names the Cordwell binary; Chromium is /usr/lib/chromium/chromium.
import { createServer } from 'node:http';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../host/package.json', import.meta.url));
const puppeteerCore = require('puppeteer-core');
const { chromium: playwright } = require('playwright-core');
const { puppeteer, chromium } = await import(new URL('../host/src/index.js', import.meta.url).href);

const GOAL = 1.05;
const rounds = Number(process.argv[2] ?? 5);
const executablePath = '/usr/lib/chromium/chromium';
const server = createServer((request, response) => response.end('<title>ready</title>ready'));
await new Promise((done) => server.listen(0, '127.0.0.1', () => done(undefined)));
const url = `http://127.0.0.1:${/** @type {any} */ (server.address()).port}/`;

/** Each library's launch, its own and ours. */
const launchers = {
  // Its own launch needs a temporary profile too; it removes it itself.
  'Puppeteer, its own launch()': () => puppeteerCore.launch({ executablePath, headless: true }),
  'Puppeteer, cordwell-host launch()': () => puppeteer.launch({ executablePath }),
  'Playwright, its own launch()': () => playwright.launch({ executablePath, headless: true }),
  'Playwright, its own launch(), sandbox on': () =>
    playwright.launch({ executablePath, headless: true, chromiumSandbox: true }),
  'Playwright, cordwell-host launch()': () => chromium.launch({ executablePath }),
};

/**
 * Launches, loads the page and closes; resolves with when the page had loaded.
 * @param {() => Promise<any>} launchBrowser
 */
async function toLoadedPage(launchBrowser) {
  const browser = await launchBrowser();
  const page = await browser.newPage();
  await page.goto(url);
  const took = performance.now();
  await browser.close();
  return took;
}

/** @type {Record<string, number[]>} */
const times = Object.fromEntries(Object.keys(launchers).map((name) => [name, []]));
for (let round = 0; round < rounds; round++) {
  const order = Object.keys(launchers).sort(() => Math.random() - 0.5);
  for (const name of order) {
    const start = performance.now();
    const ready = await toLoadedPage(launchers[name]);
    times[name].push(ready - start);
  }
}
server.close();

const median = (/** @type {number[]} */ values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
/** The lowest, middle and highest of some values, rounded. */
const spread = (/** @type {number[]} */ values, digits = 0) => {
  const sorted = [...values].sort((a, b) => a - b);
  return [sorted[0], median(sorted), sorted[sorted.length - 1]].map((value) => Number(value.toFixed(digits)));
};
const report = [];
/** The library's own launch the goal is judged against, and its default where that differs. */
const baselines = {
  Puppeteer: { judged: 'Puppeteer, its own launch()', unsandboxed: null },
  Playwright: { judged: 'Playwright, its own launch(), sandbox on', unsandboxed: 'Playwright, its own launch()' },
};
for (const [library, { judged, unsandboxed }] of Object.entries(baselines)) {
  const ownTimes = times[judged];
  const ourTimes = times[`${library}, cordwell-host launch()`];
  const own = median(ownTimes);
  const ours = median(ourTimes);
  const ratio = ours / own;
  // Each round's pair ran back to back under the same load.
  const roundRatios = ourTimes.map((time, round) => time / ownTimes[round]);
  const row = { library, ownMs: Math.round(own), cordwellMs: Math.round(ours), ratio: Number(ratio.toFixed(3)),
    goal: GOAL, met: ratio <= GOAL, rounds, ownSpreadMs: spread(ownTimes), cordwellSpreadMs: spread(ourTimes),
    roundRatios: spread(roundRatios, 3) };
  let beside = '';
  if (unsandboxed) {
    const defaultMs = median(times[unsandboxed]);
    Object.assign(row, { unsandboxedMs: Math.round(defaultMs), ratioToUnsandboxed: Number((ours / defaultMs).toFixed(3)) });
    beside = `; its default launch without the sandbox ${Math.round(defaultMs)} ms ` +
      `(${spread(times[unsandboxed]).join(' / ')}), ${(ours / defaultMs).toFixed(2)}x of that`;
  }
  report.push(row);
  console.log(`${library}: own launch${unsandboxed ? ' with the sandbox' : ''} ${Math.round(own)} ms ` +
    `(${spread(ownTimes).join(' / ')}), cordwell-host ${Math.round(ours)} ms (${spread(ourTimes).join(' / ')}), ` +
    `${ratio.toFixed(2)}x (goal ${GOAL}x: ${ratio <= GOAL ? 'met' : 'missed'}); per round ` +
    `${spread(roundRatios, 2).join(' / ')}x (lowest / median / highest)${beside}`);
}
console.log(JSON.stringify(report));
