/**
 * The browser binary that a launcher script runs (Debian's /usr/bin/chromium runs
 * /usr/lib/chromium/chromium), found among the absolute paths the script names, its
 * simple variables expanded; null when none is a browser binary.
 * @param {string} script
 * @returns {string | null}
 */
export function binaryOfScript(script: string): string | null;
/**
 * The browser to launch: the given path, else CORDWELL_BROWSER of `env`, else the first
 * of the usual install paths; a launcher script is resolved to the binary it runs.
 * @param {string | undefined} given
 * @param {NodeJS.ProcessEnv} [env]
 * @returns {string}
 */
export function findBrowser(given: string | undefined, env?: NodeJS.ProcessEnv | undefined): string;
/**
 * The places searched for Cordwell when neither the option nor CORDWELL_BINARY names it.
 * @param {{ resourcesPath?: string }} [electron] Electron's process.resourcesPath
 * @returns {string[]}
 */
export function cordwellCandidates({ resourcesPath }?: {
    resourcesPath?: string;
} | undefined): string[];
/**
 * The Cordwell binary: the given path, else CORDWELL_BINARY of `env`, else the platform
 * package (`@cordwell/linux-x64`...), the package's own bin/, a repository build beside
 * it, and an Electron app's resources.
 * @param {string | undefined} given
 * @param {NodeJS.ProcessEnv} [env]
 * @returns {string}
 */
export function findCordwell(given: string | undefined, env?: NodeJS.ProcessEnv | undefined): string;
/**
 * Why Cordwell could not prove that the process it started is the browser it was given.
 * @param {string} executable
 * @returns {string}
 */
export function spawnOwnershipProblem(executable: string): string;
/** The platform package that carries the binaries for this machine. */
export const PLATFORM_PACKAGE: string;
/** Browsers' usual install paths, the real binaries first, wrapper scripts after. */
export const USUAL_BROWSER_PATHS: string[];
