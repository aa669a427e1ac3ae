/** The package's own directory (where package.json is). */
export const packageRoot: string;
/** Whether this copy of the package is its ES modules (src/) or its CommonJS build (cjs/). */
export const esModules: true;
