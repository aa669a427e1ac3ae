/** The package's own directory (where package.json is). */
export const packageRoot: string;
