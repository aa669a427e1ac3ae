import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

/** The package's own directory (where package.json is). */
export const packageRoot = join(dirname(fileURLToPath(import.meta.url)), '..');
