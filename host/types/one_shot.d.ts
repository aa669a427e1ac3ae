/**
 * @typedef {object} OneShotResult
 * @property {number | null} status exit status (0 success, 1 tried and not confirmed, 2 refused)
 * @property {Record<string, any> | null} result the parsed result line, or null when none was written
 */
/**
 * @typedef {object} OwnedProcess
 * @property {number} pid
 * @property {string} startTicks
 * @property {string} imagePath
 */
/**
 * Runs one one-shot command of Cordwell and resolves with its result line and exit
 * status. Rejects only when the binary cannot be run at all.
 * @param {string} binary
 * @param {string[]} args
 * @returns {Promise<OneShotResult>}
 */
export function runOneShot(binary: string, args: string[]): Promise<OneShotResult>;
/**
 * The capability report.
 * @param {string} binary
 */
export function capabilities(binary: string): Promise<OneShotResult>;
/**
 * Reports a process's identity and whether it is still the process of a launch reply.
 * @param {string} binary
 * @param {{ pid: number, startTicks?: string, imagePath?: string }} target
 */
export function inspectProcess(binary: string, { pid, startTicks, imagePath }: {
    pid: number;
    startTicks?: string;
    imagePath?: string;
}): Promise<OneShotResult>;
/**
 * Stops (SIGSTOP) a process of a launch reply, if it still is that process.
 * @param {string} binary
 * @param {OwnedProcess} target
 */
export function suspendOwnedProcess(binary: string, { pid, startTicks, imagePath }: OwnedProcess): Promise<OneShotResult>;
/**
 * Kills a process of a launch reply, if it still is that process, and waits until it is gone.
 * @param {string} binary
 * @param {OwnedProcess} target
 */
export function stopOwnedProcess(binary: string, { pid, startTicks, imagePath }: OwnedProcess): Promise<OneShotResult>;
/**
 * Exchanges an installed application bundle with its staged update in one atomic step.
 * @param {string} binary
 * @param {string} installed absolute path of the installed bundle (its name ends in ".app")
 * @param {string} staged the staged bundle beside it, named installed name + ".qnnew-" + digits
 */
export function swapUpdateBundles(binary: string, installed: string, staged: string): Promise<OneShotResult>;
export type OneShotResult = {
    /**
     * exit status (0 success, 1 tried and not confirmed, 2 refused)
     */
    status: number | null;
    /**
     * the parsed result line, or null when none was written
     */
    result: Record<string, any> | null;
};
export type OwnedProcess = {
    pid: number;
    startTicks: string;
    imagePath: string;
};
