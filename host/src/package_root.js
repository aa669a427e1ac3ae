import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

/** The package's own directory (where package.json is). */
export const packageRoot = join(dirname(fileURLToPath(import.meta.url)), '..');

/** Whether this copy of the package is its ES modules (src/) or its CommonJS build (cjs/). */
export const esModules = true;
