/**
 * A DevTools session over the browser's pipes: commands go out as NUL-terminated JSON
 * through "cdp-write" requests (a message longer than 32768 bytes in several chunks),
 * and responses and events come back on the data pipe. Responses are matched to
 * commands by id; events are emitted under their method name with (params, sessionId).
 *
 * Events: any DevTools event method, e.g. "Page.loadEventFired"; "close" ().
 *
 * It is no transport for Puppeteer or Playwright: give them `createTransport(session,
 * dataPipe)` or a launched browser's `transport()`. Its `onmessage` has a type no
 * transport accepts, and setting it throws a TypeError that says so.
 */
export class CdpSession extends EventEmitter<[never]> {
    /**
     * @param {import('./session.js').CordwellSession} session a session launched with cdpPipe
     * @param {import('./data_pipe.js').DataPipe} dataPipe the pipe given to "init"
     */
    constructor(session: import("./session.js").CordwellSession, dataPipe: import("./data_pipe.js").DataPipe);
    /** @private */
    private session;
    /** @private */
    private nextId;
    /** @private @type {Map<number, { method: string, resolve: (value: any) => void, reject: (error: Error) => void }>} */
    private pending;
    /** True once the DevTools stream has ended. */
    isClosed: boolean;
    /** @private */
    private stopFollowing;
    /** @param {unknown} _handler */
    set onmessage(_handler: unknown);
    /**
     * Not a transport: a DevTools library that takes this object for one fails here, at
     * once and with a clear message, instead of sending its messages as method names.
     * @returns {null}
     */
    get onmessage(): null;
    /**
     * Sends one DevTools command and resolves with its result. The third argument is the
     * target session (flattened sessions), or options with `sessionId`, `timeoutMs`
     * (default: the session's `requestTimeoutMs`) and `signal`.
     * @param {string} method
     * @param {Record<string, unknown>} [params]
     * @param {string | CdpSendOptions} [target]
     * @returns {Promise<any>}
     */
    send(method: string, params?: Record<string, unknown> | undefined, target?: string | CdpSendOptions | undefined): Promise<any>;
    /**
     * Ends the DevTools session on this side: pending commands are rejected.
     */
    close(): void;
    /**
     * @private
     * @param {Buffer} record
     */
    private handleMessage;
}
export type CdpSendOptions = {
    /**
     * target session for flattened sessions
     */
    sessionId?: string | undefined;
    /**
     * how long to wait for the answer (0 or Infinity: no limit)
     */
    timeoutMs?: number | undefined;
    /**
     * gives up waiting when aborted
     */
    signal?: AbortSignal | undefined;
};
import { EventEmitter } from 'node:events';
