// One program of bench/host-launch.mjs: a fresh Node.js process imports a library,
// launches, loads the page and prints how long after its own start the page had loaded.
//
//   node bench/host-launch-program.mjs LAUNCHER URL
import { launchers, toLoadedPage } from './host-launchers.mjs';

const [name, url] = process.argv.slice(2);
const launchBrowser = launchers[/** @type {keyof typeof launchers} */ (name)];
if (!launchBrowser || !url) {
  console.error(`usage: node bench/host-launch-program.mjs LAUNCHER URL; launchers: ${Object.keys(launchers).join(', ')}`);
  process.exit(2);
}
// Node's clock counts from the process's start.
console.log(JSON.stringify({ loadedMs: await toLoadedPage(launchBrowser, url) }));
