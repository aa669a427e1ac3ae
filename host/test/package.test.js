// The package as a user gets it: what "npm pack" puts in it, and a TypeScript project
// compiled to CommonJS that installs it and runs.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFileSync, mkdirSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { binary, scratch } from './helpers.js';

const run = promisify(execFile);
const host = join(dirname(fileURLToPath(import.meta.url)), '..');
const tsc = join(host, 'node_modules', 'typescript', 'bin', 'tsc');

test('npm pack: a publishable package with the code, both declarations, the CommonJS build and the license',
  async () => {
    const manifest = JSON.parse(readFileSync(join(host, 'package.json'), 'utf8'));
    assert.equal(manifest.private, undefined);
    assert.equal(manifest.license, 'Apache-2.0');
    assert.equal(typeof manifest.repository?.url, 'string');
    // One runtime dependency: the SOCKS5 protocol of its own upstream. The automation
    // libraries stay optional peers, loaded only by their entry points.
    assert.deepEqual(Object.keys(manifest.dependencies), ['@mongodb-js/socksv5']);
    assert.deepEqual(Object.values(manifest.peerDependenciesMeta).map((entry) => /** @type {any} */ (entry).optional),
      [true, true]);
    assert.match(readFileSync(join(host, 'LICENSE'), 'utf8'), /Apache License\s+Version 2\.0/);

    // The CommonJS build exists already: "npm ci" made it.
    const { stdout } = await run('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: host });
    const [packed] = JSON.parse(stdout);
    const files = new Set(packed.files.map((/** @type {{ path: string }} */ file) => file.path));
    const sources = readdirSync(join(host, 'src')).filter((name) => name.endsWith('.js'));
    const expected = ['package.json', 'README.md', 'LICENSE', 'cjs/package.json',
      'examples/example-session.mjs', 'examples/puppeteer.mjs', 'examples/playwright.mjs'];
    for (const name of sources) {
      const stem = name.slice(0, -3);
      expected.push(`src/${name}`, `types/${stem}.d.ts`, `cjs/${name}`, `cjs/${stem}.d.ts`);
    }
    assert.deepEqual(expected.filter((path) => !files.has(path)), [], 'missing from the package');
    const unexpected = [...files].filter((path) => !expected.includes(path));
    assert.deepEqual(unexpected, [], 'in the package by mistake');
  });

test('CommonJS: a TypeScript project compiled to CommonJS imports the package and runs', async (t) => {
  const { directory, remove } = scratch();
  t.after(remove);
  // The package installed as npm would link it, with its declared entry points only.
  mkdirSync(join(directory, 'node_modules'));
  symlinkSync(host, join(directory, 'node_modules', 'cordwell-host'));
  symlinkSync(join(host, 'node_modules', '@types'), join(directory, 'node_modules', '@types'));
  writeFileSync(join(directory, 'package.json'), '{ "name": "electron-main", "private": true }\n');
  const consumer = join(host, 'test', 'types', 'commonjs', 'consumer.cts');
  // The two ways such projects resolve modules: Node's own rules, and the older ones that
  // read "main" and "types".
  for (const [file, module, resolution] of [
    ['consumer.cts', 'NodeNext', 'NodeNext'], ['classic.ts', 'CommonJS', 'Node10'],
  ]) {
    copyFileSync(consumer, join(directory, file));
    await run(process.execPath, [tsc, '--strict', '--target', 'ES2022', '--module', module,
      '--moduleResolution', resolution, '--types', 'node', '--outDir', join(directory, 'out'), join(directory, file)],
    { cwd: directory });
    const output = join(directory, 'out', file.replace(/\.cts$/, '.cjs').replace(/\.ts$/, '.js'));
    assert.match(readFileSync(output, 'utf8'), /require\("cordwell-host"\)/);
    const { stdout } = await run(process.execPath, [output, binary], { cwd: directory });
    assert.deepEqual(JSON.parse(stdout),
      { launch: 'function', timeout: 30000, refusedWith: 'not-initialized', status: 0 }, module);
  }
});

test('the packed package: require() and import of the main entry and the /puppeteer and /playwright subpaths ' +
  'give the CommonJS build and the ES modules, each the same API with the libraries\' own spellings (default and ' +
  'named exports), each loading its library', async (t) => {
  const { directory, remove } = scratch();
  t.after(remove);
  const { stdout } = await run('npm', ['pack', '--json', '--ignore-scripts', '--pack-destination', directory], { cwd: host });
  const [{ filename }] = JSON.parse(stdout);
  const installed = join(directory, 'node_modules', 'cordwell-host');
  mkdirSync(installed, { recursive: true });
  await run('tar', ['-xzf', join(directory, filename), '-C', installed, '--strip-components=1']);
  // Its dependency and the libraries it drives, as an app would have installed them beside it.
  for (const name of ['@mongodb-js', 'puppeteer-core', 'playwright-core']) {
    symlinkSync(join(host, 'node_modules', name), join(directory, 'node_modules', name));
  }
  writeFileSync(join(directory, 'package.json'), '{ "name": "electron-main", "private": true }\n');
  // A launch that gets as far as loading its library and then finds no Cordwell: the
  // library was found from the installed package, and the error is the build's own class.
  const probe = `
    async (entries, CordwellError, kind) => {
      const [main, puppeteerEntry, playwrightEntry] = entries;
      const result = { kind, same: main.puppeteer === puppeteerEntry.puppeteer && main.chromium === playwrightEntry.chromium &&
        main.cordwellOf === puppeteerEntry.cordwellOf && main.cordwellOf === playwrightEntry.cordwellOf };
      for (const [name, entry] of [['puppeteer', puppeteerEntry.puppeteer], ['playwright', playwrightEntry.chromium]]) {
        try {
          await entry.launch({ executablePath: process.execPath, cordwell: '/nonexistent/Cordwell' });
        } catch (error) {
          result[name] = [error instanceof CordwellError, error.code];
        }
      }
      return result;
    }`;
  writeFileSync(join(directory, 'consumer.cjs'), `
    const entries = [require('cordwell-host'), require('cordwell-host/puppeteer'), require('cordwell-host/playwright')];
    const paths = ['cordwell-host', 'cordwell-host/puppeteer', 'cordwell-host/playwright'].map((name) => require.resolve(name));
    const puppeteerModule = require('cordwell-host/puppeteer');
    const playwrightModule = require('cordwell-host/playwright');
    const spellings = [puppeteerModule.launch, puppeteerModule.connect, puppeteerModule.executablePath,
      puppeteerModule.defaultArgs, puppeteerModule.default.launch, playwrightModule.chromium.launchPersistentContext,
      playwrightModule.default.chromium.launch, playwrightModule.chromium.launchServer, playwrightModule.chromium.connect]
      .map((value) => typeof value);
    (${probe})(entries, entries[0].CordwellError, 'require')
      .then((result) => console.log(JSON.stringify({ ...result, paths, spellings })));
  `);
  writeFileSync(join(directory, 'consumer.mjs'), `
    import * as main from 'cordwell-host';
    import * as puppeteerEntry from 'cordwell-host/puppeteer';
    import * as playwrightEntry from 'cordwell-host/playwright';
    import puppeteer, { launch, connect, executablePath, defaultArgs } from 'cordwell-host/puppeteer';
    import playwright, { chromium } from 'cordwell-host/playwright';
    const spellings = [launch, connect, executablePath, defaultArgs, puppeteer.launch, chromium.launchPersistentContext,
      playwright.chromium.launch, chromium.launchServer, chromium.connect].map((value) => typeof value);
    const paths = ['cordwell-host', 'cordwell-host/puppeteer', 'cordwell-host/playwright']
      .map((name) => new URL(import.meta.resolve(name)).pathname);
    const result = await (${probe})([main, puppeteerEntry, playwrightEntry], main.CordwellError, 'import');
    console.log(JSON.stringify({ ...result, paths, spellings }));
  `);
  const expected = (/** @type {string} */ kind, /** @type {string} */ folder) => ({
    kind, same: true, puppeteer: [true, 'cordwell-not-found'], playwright: [true, 'cordwell-not-found'],
    paths: ['index.js', 'puppeteer.js', 'playwright.js'].map((name) => join(installed, folder, name)),
    spellings: Array(9).fill('function'),
  });
  for (const [file, kind, folder] of [['consumer.cjs', 'require', 'cjs'], ['consumer.mjs', 'import', 'src']]) {
    const { stdout: output } = await run(process.execPath, [join(directory, file)], { cwd: directory });
    assert.deepEqual(JSON.parse(output), expected(kind, folder));
  }
});
