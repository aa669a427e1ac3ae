// Time to a usable page: each library's own launch() of Chromium against the host
// library's drop-in launch() of the same Chromium under Cordwell, both to a first page
// that has loaded a URL on 127.0.0.1, taken in turns (interleaved, in random order) so
// that both see the same load. Prints each median with the lowest and highest time, the
// ratio of the medians, whether it is within the goal (1.05x), and the spread of the
// ratios of each round's pair.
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

/** Each the time from launch() to a loaded page, then closed. */
const rows = {
  'Puppeteer, its own launch()': async () => {
    // Its own launch needs a temporary profile too; it removes it itself.
    const browser = await puppeteerCore.launch({ executablePath, headless: true });
    const page = await browser.newPage();
    await page.goto(url);
    const took = performance.now();
    await browser.close();
    return took;
  },
  'Puppeteer, cordwell-host launch()': async () => {
    const browser = await puppeteer.launch({ executablePath });
    const page = await browser.newPage();
    await page.goto(url);
    const took = performance.now();
    await browser.close();
    return took;
  },
  'Playwright, its own launch()': async () => {
    const browser = await playwright.launch({ executablePath, headless: true });
    const page = await browser.newPage();
    await page.goto(url);
    const took = performance.now();
    await browser.close();
    return took;
  },
  'Playwright, cordwell-host launch()': async () => {
    const browser = await chromium.launch({ executablePath });
    const page = await browser.newPage();
    await page.goto(url);
    const took = performance.now();
    await browser.close();
    return took;
  },
};

/** @type {Record<string, number[]>} */
const times = Object.fromEntries(Object.keys(rows).map((name) => [name, []]));
for (let round = 0; round < rounds; round++) {
  const order = Object.keys(rows).sort(() => Math.random() - 0.5);
  for (const name of order) {
    const start = performance.now();
    const ready = await rows[name]();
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
for (const library of ['Puppeteer', 'Playwright']) {
  const ownTimes = times[`${library}, its own launch()`];
  const ourTimes = times[`${library}, cordwell-host launch()`];
  const own = median(ownTimes);
  const ours = median(ourTimes);
  const ratio = ours / own;
  // Each round's pair ran back to back under the same load.
  const roundRatios = ourTimes.map((time, round) => time / ownTimes[round]);
  report.push({ library, ownMs: Math.round(own), cordwellMs: Math.round(ours), ratio: Number(ratio.toFixed(3)),
    goal: GOAL, met: ratio <= GOAL, rounds, ownSpreadMs: spread(ownTimes), cordwellSpreadMs: spread(ourTimes),
    roundRatios: spread(roundRatios, 3) });
  console.log(`${library}: own launch ${Math.round(own)} ms (${spread(ownTimes).join(' / ')}), cordwell-host ` +
    `${Math.round(ours)} ms (${spread(ourTimes).join(' / ')}), ${ratio.toFixed(2)}x (goal ${GOAL}x: ` +
    `${ratio <= GOAL ? 'met' : 'missed'}); per round ${spread(roundRatios, 2).join(' / ')}x (lowest / median / highest)`);
}
console.log(JSON.stringify(report));
