import { CordwellError } from './errors.js';

/** How long a request or a DevTools command waits for its answer unless told otherwise. */
export const DEFAULT_REQUEST_TIMEOUT_MS = 30000;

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
export function answerWithin(label, timeoutMs, signal, start, forget) {
  if (signal?.aborted) {
    return Promise.reject(new CordwellError('aborted', label, { cause: signal.reason }));
  }
  return new Promise((resolve, reject) => {
    /** @type {NodeJS.Timeout | null} */
    let timer = null;
    const done = () => {
      if (timer) clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
    };
    /** @param {CordwellError} error */
    const giveUp = (error) => {
      done();
      forget();
      reject(error);
    };
    const onAbort = () => giveUp(new CordwellError('aborted', label, { cause: signal?.reason }));
    if (timeoutMs > 0 && Number.isFinite(timeoutMs)) {
      timer = setTimeout(() => giveUp(new CordwellError('timeout', label, {
        hint: `no answer within ${timeoutMs} ms (give a longer timeoutMs, or 0 for none)`,
      })), timeoutMs);
    }
    signal?.addEventListener('abort', onAbort, { once: true });
    start((value) => { done(); resolve(value); }, (error) => { done(); reject(error); });
  });
}
