// Builds the CommonJS copy of the library in cjs/ (code and declarations, compiled from
// src/ by TypeScript), which the package's "require" condition names. Run by npm's
// "prepare" step, so after every "npm ci" and before every "npm pack".
import { execFileSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const output = join(root, 'cjs');
rmSync(output, { recursive: true, force: true });
execFileSync(process.execPath, [join(root, 'node_modules', 'typescript', 'bin', 'tsc'), '-p', join(root, 'tsconfig.cjs.json')],
  { stdio: 'inherit' });
// The package itself is ES modules; this directory is not.
writeFileSync(join(output, 'package.json'), '{ "type": "commonjs" }\n');
// The package's own directory: ES modules find it from import.meta.url, CommonJS from __dirname.
writeFileSync(join(output, 'package_root.js'), '"use strict";\nObject.defineProperty(exports, "__esModule", { value: true });\n' +
  'exports.packageRoot = require("node:path").join(__dirname, "..");\nexports.esModules = false;\n');
