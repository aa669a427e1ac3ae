// Checks the shipped declarations against the code: the JavaScript is type-checked
// strictly, its declarations are generated afresh and must equal the committed ones,
// a TypeScript program that uses the API compiles against them (and fails where the types
// must refuse it), and a program compiled to CommonJS imports the package by its name
// (through the CommonJS build in cjs/ that "npm ci" makes).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const tsc = join(root, 'node_modules', 'typescript', 'bin', 'tsc');
const fresh = mkdtempSync(join(tmpdir(), 'cordwell-types-'));
try {
  execFileSync(process.execPath, [tsc, '-p', join(root, 'tsconfig.json'), '--outDir', fresh], { stdio: 'inherit' });
  const shipped = join(root, 'types');
  const names = (directory) => readdirSync(directory).sort();
  const stale = [];
  for (const name of new Set([...names(shipped), ...names(fresh)])) {
    let a = null;
    let b = null;
    try { a = readFileSync(join(shipped, name), 'utf8'); } catch {}
    try { b = readFileSync(join(fresh, name), 'utf8'); } catch {}
    if (a !== b) stale.push(name);
  }
  if (stale.length) {
    console.error(`types/ is out of date (${stale.join(', ')}): run "npm run types"`);
    process.exitCode = 1;
  } else {
    for (const project of ['tsconfig.json', 'commonjs/tsconfig.json']) {
      execFileSync(process.execPath, [tsc, '-p', join(root, 'test', 'types', project)], { stdio: 'inherit' });
    }
  }
} finally {
  rmSync(fresh, { recursive: true, force: true });
}
