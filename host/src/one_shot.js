import { spawn } from 'node:child_process';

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
export function runOneShot(binary, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'ignore'] });
    /** @type {Buffer[]} */
    const output = [];
    child.stdout.on('data', (chunk) => output.push(chunk));
    child.once('error', reject);
    child.once('close', (status) => {
      const text = Buffer.concat(output).toString('utf8');
      const newline = text.indexOf('\n');
      /** @type {Record<string, any> | null} */
      let result = null;
      if (newline >= 0) {
        try {
          result = JSON.parse(text.slice(0, newline));
        } catch {}
      }
      resolve({ status, result });
    });
  });
}

/**
 * The capability report.
 * @param {string} binary
 */
export function capabilities(binary) {
  return runOneShot(binary, ['--capabilities']);
}

/**
 * Reports a process's identity and whether it is still the process of a launch reply.
 * @param {string} binary
 * @param {{ pid: number, startTicks?: string, imagePath?: string }} target
 */
export function inspectProcess(binary, { pid, startTicks, imagePath }) {
  const args = ['--inspect-process', String(pid)];
  if (startTicks !== undefined || imagePath !== undefined) {
    args.push(startTicks ?? '', imagePath ?? '');
  }
  return runOneShot(binary, args);
}

/**
 * Stops (SIGSTOP) a process of a launch reply, if it still is that process.
 * @param {string} binary
 * @param {OwnedProcess} target
 */
export function suspendOwnedProcess(binary, { pid, startTicks, imagePath }) {
  return runOneShot(binary, ['--suspend-owned-process', String(pid), startTicks, imagePath]);
}

/**
 * Kills a process of a launch reply, if it still is that process, and waits until it is gone.
 * @param {string} binary
 * @param {OwnedProcess} target
 */
export function stopOwnedProcess(binary, { pid, startTicks, imagePath }) {
  return runOneShot(binary, ['--stop-owned-process', String(pid), startTicks, imagePath]);
}

/**
 * Exchanges an installed application bundle with its staged update in one atomic step.
 * @param {string} binary
 * @param {string} installed absolute path of the installed bundle (its name ends in ".app")
 * @param {string} staged the staged bundle beside it, named installed name + ".qnnew-" + digits
 */
export function swapUpdateBundles(binary, installed, staged) {
  return runOneShot(binary, ['--swap-update-bundles', installed, staged]);
}
