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
