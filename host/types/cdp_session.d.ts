/**
 * A DevTools session over the browser's pipes: commands go out as NUL-terminated JSON
 * through "cdp-write" requests (a message longer than 32768 bytes in several chunks),
 * and responses and events come back on the data pipe. Responses are matched to
 * commands by id; events are emitted under their method name with (params, sessionId).
 *
 * Events: any DevTools event method, e.g. "Page.loadEventFired"; "close" ().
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
    private splitter;
    /** @private */
    private onData;
    /** @private */
    private onClose;
    /** @private */
    private dataPipe;
    /**
     * Sends one DevTools command and resolves with its result.
     * @param {string} method
     * @param {Record<string, unknown>} [params]
     * @param {string} [sessionId] target session for flattened sessions
     * @returns {Promise<any>}
     */
    send(method: string, params?: Record<string, unknown> | undefined, sessionId?: string | undefined): Promise<any>;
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
import { EventEmitter } from 'node:events';
