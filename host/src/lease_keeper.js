import { EventEmitter } from 'node:events';
import { debug } from './debug.js';

/**
 * @typedef {object} LeaseOptions
 * @property {number} [remainingMs] duration asked for by each grant, 2000 to 300000 (default 30000)
 * @property {number} [renewEveryMs] time between renewals (default a third of remainingMs)
 * @property {number} [sequence] the session's grant sequence number (default 1)
 */

/**
 * @typedef {object} LeaseEnd
 * @property {'stopped' | 'failed'} reason "failed" when a ticket or grant was refused
 * @property {Error | null} error the refusal, when it failed
 */

/**
 * @typedef {object} LeaseEvents
 * @property {[remainingMs: number]} renewed a grant was accepted
 * @property {[error: Error]} failed a ticket or grant was refused; the keeper has stopped
 */

/**
 * Keeps a session's lease alive: a "ticket" and a "grant" at once, then again every
 * `renewEveryMs`, well before the deadline (a grant's deadline is counted from its
 * ticket and is 1000 ms shorter than asked). It stops cleanly when a ticket or grant
 * fails, when `stop()` is called, or when the session ends; it never throws.
 *
 * Events (LeaseEvents): "renewed" (remainingMs: number), "failed" (error: Error).
 * @extends {EventEmitter<LeaseEvents>}
 */
export class LeaseKeeper extends EventEmitter {
  /**
   * @param {import('./session.js').CordwellSession} session
   * @param {LeaseOptions} [options]
   */
  constructor(session, { remainingMs = 30000, renewEveryMs, sequence = 1 } = {}) {
    super();
    if (!Number.isInteger(remainingMs) || remainingMs < 2000 || remainingMs > 300000) {
      throw new RangeError('remainingMs must be an integer from 2000 to 300000');
    }
    const every = renewEveryMs ?? Math.floor(remainingMs / 3);
    if (!(every > 0 && every < remainingMs - 1000)) {
      throw new RangeError('renewEveryMs must be positive and shorter than remainingMs - 1000');
    }
    if (!Number.isInteger(sequence) || sequence <= 0) {
      throw new RangeError('sequence must be a positive integer');
    }
    /** @private */
    this.session = session;
    /** @private */
    this.remainingMs = remainingMs;
    /** @private */
    this.renewEveryMs = every;
    /** @private */
    this.sequence = sequence;
    /** @private @type {NodeJS.Timeout | null} */
    this.timer = null;
    /** True until the keeper has stopped. */
    this.running = true;
    /** @private @type {(end: LeaseEnd) => void} */
    this.finish = () => {};
    /** Settles when the keeper has stopped; never rejects. @type {Promise<LeaseEnd>} */
    this.done = new Promise((resolve) => { this.finish = resolve; });
    /** @private */
    this.onSessionEnd = () => this.stop();
    session.once('end', this.onSessionEnd);
    /** Settles with the first grant's remaining time, or rejects with its failure. */
    this.ready = this.renew();
    // The failure is also reported through "failed" and `done`.
    this.ready.catch(() => {});
  }

  /** Stops renewing; the lease then lapses at its deadline. */
  stop() {
    this.end({ reason: 'stopped', error: null });
  }

  /**
   * @private
   * @param {LeaseEnd} end
   */
  end(end) {
    if (!this.running) return;
    this.running = false;
    debug('lease keeper stopped: %s', end.reason);
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.session.off('end', this.onSessionEnd);
    this.finish(end);
  }

  /**
   * @private
   * @returns {Promise<number>}
   */
  async renew() {
    try {
      const ticket = await this.session.ticket();
      const remaining = await this.session.grant(ticket, this.sequence, this.remainingMs);
      if (this.running) {
        this.timer = setTimeout(() => { this.renew().catch(() => {}); }, this.renewEveryMs);
        this.emit('renewed', remaining);
      }
      return remaining;
    } catch (error) {
      const failure = /** @type {Error} */ (error);
      if (this.running) {
        this.end({ reason: 'failed', error: failure });
        this.emit('failed', failure);
      }
      throw failure;
    }
  }
}

/**
 * Starts a lease keeper on a session.
 * @param {import('./session.js').CordwellSession} session
 * @param {LeaseOptions} [options]
 * @returns {LeaseKeeper}
 */
export function keepLease(session, options) {
  return new LeaseKeeper(session, options);
}
