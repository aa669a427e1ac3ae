// Time to a usable page: each library's own launch() of Chromium against the host
// library's drop-in launch() of the same Chromium under Cordwell, to a first page that
// has loaded a URL on 127.0.0.1, taken in turns (interleaved, in random order) so that
// both see the same load. Two ways:
// - in one process, its libraries loaded: from launch() to the loaded page. The goal
//   (1.05x) is judged here.
// - as a whole program, each in a fresh process: from the process's start to the loaded
//   page, the library's import included, as a program that launches once runs.
// Prints each median with the lowest and highest time, the ratio of the medians, and the
// spread of the ratios of each round's pair.
//
// Playwright's own launch() turns Chromium's sandbox off ("--no-sandbox") unless told
// chromiumSandbox: true; Cordwell never does. Its row is therefore also taken with the
// sandbox on, the same browser as under Cordwell, and the goal is judged against that
// row; the ratio to its default launch is printed beside it. Puppeteer's own launch keeps
// the sandbox by default.
//
//   node bench/host-launch.mjs [ROUNDS [PROGRAM_ROUNDS]]   (as an unprivileged user in a
//   delegated subtree; as root: host/scripts/run-unprivileged node ../bench/host-launch.mjs)
// CORDWELL_BINARY names the Cordwell binary; Chromium is /usr/lib/chromium/chromium.
import { execFile } from 'node:child_process';
import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';
import { launchers, loadLibraries, toLoadedPage } from './host-launchers.mjs';

const GOAL = 1.05;
const rounds = Number(process.argv[2] ?? 5);
const programRounds = Number(process.argv[3] ?? rounds);
const program = fileURLToPath(new URL('host-launch-program.mjs', import.meta.url));
const server = createServer((request, response) => response.end('<title>ready</title>ready'));
await new Promise((done) => server.listen(0, '127.0.0.1', () => done(undefined)));
const url = `http://127.0.0.1:${/** @type {any} */ (server.address()).port}/`;
const names = /** @type {(keyof typeof launchers)[]} */ (Object.keys(launchers));

/**
 * Each launcher's times over `count` rounds, in a random order each round.
 * @param {number} count
 * @param {(name: keyof typeof launchers) => Promise<number>} measure
 */
async function inTurns(count, measure) {
  /** @type {Record<string, number[]>} */
  const times = Object.fromEntries(names.map((name) => [name, []]));
  for (let round = 0; round < count; round++) {
    for (const name of [...names].sort(() => Math.random() - 0.5)) times[name].push(await measure(name));
  }
  return times;
}

/**
 * One fresh process's time from its start to the loaded page.
 * @param {string} name
 * @returns {Promise<number>}
 */
const inProgram = (name) => new Promise((resolve, reject) => {
  execFile(process.execPath, [program, name, url], (error, output) => {
    if (error) reject(error);
    else resolve(JSON.parse(output.trim().split('\n').pop() ?? '').loadedMs);
  });
});

await loadLibraries();
const inProcess = await inTurns(rounds, async (name) => {
  const start = performance.now();
  return await toLoadedPage(launchers[name], url) - start;
});
const asPrograms = await inTurns(programRounds, inProgram);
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
/** The library's own launch each is compared with, and its default where that differs. */
const baselines = {
  Puppeteer: { judged: 'Puppeteer, its own launch()', unsandboxed: null },
  Playwright: { judged: 'Playwright, its own launch(), sandbox on', unsandboxed: 'Playwright, its own launch()' },
};
const report = [];
for (const [way, times, judged] of /** @type {const} */ ([['in one process', inProcess, true],
  ['as a whole program', asPrograms, false]])) {
  for (const [library, { judged: own, unsandboxed }] of Object.entries(baselines)) {
    const ownTimes = times[own];
    const ourTimes = times[`${library}, cordwell-host launch()`];
    const ratio = median(ourTimes) / median(ownTimes);
    // Each round's pair ran back to back under the same load.
    const roundRatios = ourTimes.map((time, round) => time / ownTimes[round]);
    /** @type {Record<string, unknown>} */
    const row = { library, way, ownMs: Math.round(median(ownTimes)), cordwellMs: Math.round(median(ourTimes)),
      ratio: Number(ratio.toFixed(3)), rounds: ownTimes.length, ownSpreadMs: spread(ownTimes),
      cordwellSpreadMs: spread(ourTimes), roundRatios: spread(roundRatios, 3) };
    if (judged) Object.assign(row, { goal: GOAL, met: ratio <= GOAL });
    let beside = '';
    if (unsandboxed) {
      const defaultMs = median(times[unsandboxed]);
      const toDefault = median(ourTimes) / defaultMs;
      Object.assign(row, { unsandboxedMs: Math.round(defaultMs), ratioToUnsandboxed: Number(toDefault.toFixed(3)) });
      beside = `; its default launch without the sandbox ${Math.round(defaultMs)} ms ` +
        `(${spread(times[unsandboxed]).join(' / ')}), ${toDefault.toFixed(2)}x of that`;
    }
    report.push(row);
    console.log(`${library}, ${way}: own launch${unsandboxed ? ' with the sandbox' : ''} ` +
      `${Math.round(median(ownTimes))} ms (${spread(ownTimes).join(' / ')}), cordwell-host ` +
      `${Math.round(median(ourTimes))} ms (${spread(ourTimes).join(' / ')}), ${ratio.toFixed(2)}x` +
      `${judged ? ` (goal ${GOAL}x: ${ratio <= GOAL ? 'met' : 'missed'})` : ''}; per round ` +
      `${spread(roundRatios, 2).join(' / ')}x (lowest / median / highest)${beside}`);
  }
}
console.log(JSON.stringify(report));
