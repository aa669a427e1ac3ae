/**
 * Starts a lease keeper on a session.
 * @param {import('./session.js').CordwellSession} session
 * @param {LeaseOptions} [options]
 * @returns {LeaseKeeper}
 */
export function keepLease(session: import("./session.js").CordwellSession, options?: LeaseOptions | undefined): LeaseKeeper;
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
export class LeaseKeeper extends EventEmitter<LeaseEvents> {
    /**
     * @param {import('./session.js').CordwellSession} session
     * @param {LeaseOptions} [options]
     */
    constructor(session: import("./session.js").CordwellSession, { remainingMs, renewEveryMs, sequence }?: LeaseOptions | undefined);
    /** @private */
    private session;
    /** @private */
    private remainingMs;
    /** @private */
    private renewEveryMs;
    /** @private */
    private sequence;
    /** @private @type {NodeJS.Timeout | null} */
    private timer;
    /** True until the keeper has stopped. */
    running: boolean;
    /** @private @type {(end: LeaseEnd) => void} */
    private finish;
    /** Settles when the keeper has stopped; never rejects. @type {Promise<LeaseEnd>} */
    done: Promise<LeaseEnd>;
    /** @private */
    private onSessionEnd;
    /** Settles with the first grant's remaining time, or rejects with its failure. */
    ready: Promise<number>;
    /** Stops renewing; the lease then lapses at its deadline. */
    stop(): void;
    /**
     * @private
     * @param {LeaseEnd} end
     */
    private end;
    /**
     * @private
     * @returns {Promise<number>}
     */
    private renew;
}
export type LeaseOptions = {
    /**
     * duration asked for by each grant, 2000 to 300000 (default 30000)
     */
    remainingMs?: number | undefined;
    /**
     * time between renewals (default a third of remainingMs)
     */
    renewEveryMs?: number | undefined;
    /**
     * the session's grant sequence number (default 1)
     */
    sequence?: number | undefined;
};
export type LeaseEnd = {
    /**
     * "failed" when a ticket or grant was refused
     */
    reason: "stopped" | "failed";
    /**
     * the refusal, when it failed
     */
    error: Error | null;
};
export type LeaseEvents = {
    /**
     * a grant was accepted
     */
    renewed: [remainingMs: number];
    /**
     * a ticket or grant was refused; the keeper has stopped
     */
    failed: [error: Error];
};
import { EventEmitter } from 'node:events';
