/**
 * @typedef {object} RequestOptions
 * @property {number} [timeoutMs] how long to wait for the answer, in ms (default: the
 *   session's `requestTimeoutMs`, 30000 unless set); 0 or Infinity waits without limit
 * @property {AbortSignal} [signal] gives up waiting when aborted
 */
/**
 * Waits for one answer, giving up with a "timeout" or "aborted" CordwellError (detail:
 * `label`) when the time runs out or the signal fires first. `start` sends the request
 * and calls its settle functions when the answer comes; `forget` drops the waiter when
 * the wait is given up, so that a late answer is ignored. A request given up on may
 * still be carried out.
 * @template T
 * @param {string} label the command or method waited for
 * @param {number} timeoutMs
 * @param {AbortSignal | undefined} signal
 * @param {(resolve: (value: T) => void, reject: (error: Error) => void) => void} start
 * @param {() => void} forget
 * @returns {Promise<T>}
 */
export function answerWithin<T>(label: string, timeoutMs: number, signal: AbortSignal | undefined, start: (resolve: (value: T) => void, reject: (error: Error) => void) => void, forget: () => void): Promise<T>;
/** How long a request or a DevTools command waits for its answer unless told otherwise. */
export const DEFAULT_REQUEST_TIMEOUT_MS: 30000;
export type RequestOptions = {
    /**
     * how long to wait for the answer, in ms (default: the
     * session's `requestTimeoutMs`, 30000 unless set); 0 or Infinity waits without limit
     */
    timeoutMs?: number | undefined;
    /**
     * gives up waiting when aborted
     */
    signal?: AbortSignal | undefined;
};
