/**
 * A transport for Puppeteer (JSON text) or, with `objects: true`, for Playwright's
 * connectOverCDP (objects), over a session launched with `cdpPipe` and its data pipe.
 * @overload
 * @param {import('./session.js').CordwellSession} session
 * @param {import('./data_pipe.js').DataPipe} dataPipe
 * @param {{ objects: true }} options
 * @returns {CdpTransport<object>}
 */
export function createTransport(session: import("./session.js").CordwellSession, dataPipe: import("./data_pipe.js").DataPipe, options: {
    objects: true;
}): CdpTransport<object>;
/**
 * @overload
 * @param {import('./session.js').CordwellSession} session
 * @param {import('./data_pipe.js').DataPipe} dataPipe
 * @param {{ objects?: false }} [options]
 * @returns {CdpTransport<string>}
 */
export function createTransport(session: import("./session.js").CordwellSession, dataPipe: import("./data_pipe.js").DataPipe, options?: {
    objects?: false;
} | undefined): CdpTransport<string>;
/**
 * The browser's DevTools connection in the shape that Puppeteer (`connect({ transport })`,
 * messages as JSON text) and Playwright (`chromium.connectOverCDP(transport)`, messages
 * as objects) take: `send(message)`, `onmessage`, `onclose` and `close()`. Messages go
 * out through "cdp-write" requests, NUL-terminated and cut into chunks; messages from
 * the browser come from the data pipe.
 *
 * It closes, calling `onclose` once, when the data pipe ends, on "cdp-closed", when the
 * session ends, when a DevTools write fails and on `close()`. A message sent to a closed
 * transport is dropped; nothing is ever thrown into the caller's event loop. Each message
 * from the browser is handed on in a later turn of the event loop, in order, as the
 * libraries' own pipe transports do; what was received before the stream ended is handed
 * on before `onclose`.
 * @template {string | object} M string for Puppeteer, object for Playwright
 */
export class CdpTransport<M extends string | object> {
    /**
     * @param {import('./session.js').CordwellSession} session a session launched with cdpPipe
     * @param {import('./data_pipe.js').DataPipe} dataPipe the pipe given to "init"
     * @param {TransportOptions} [options]
     */
    constructor(session: import("./session.js").CordwellSession, dataPipe: import("./data_pipe.js").DataPipe, { objects, files }?: TransportOptions | undefined);
    /** Called with each message from the browser. @type {((message: M) => void) | undefined} */
    onmessage: ((message: M) => void) | undefined;
    /** Called once when the transport closes, with a TransportCloseReason. @type {((reason?: string) => void) | undefined} */
    onclose: ((reason?: string) => void) | undefined;
    /** True once closed. */
    isClosed: boolean;
    /** @private */
    private session;
    /** @private */
    private objects;
    /** @private */
    private stopFollowing;
    /** @private @type {Set<string>} the browser-level sessions the client attached to */
    private attached;
    /** @private */
    private handover;
    /** @private @type {Buffer[]} messages from the browser not yet handed on */
    private inbox;
    /** @private true while a message waits for its step, holding back those after it */
    private handing;
    /** @private @type {TransportCloseReason | null} the end that comes once the inbox is handed on */
    private ending;
    /** @private messages to the browser that wait for an earlier one's files */
    private outgoing;
    /** @private */
    private waiting;
    /**
     * Sends one DevTools message: JSON text, or an object when made with `objects: true`.
     * Dropped when the transport is closed or the message cannot be serialised.
     * @param {M} message
     */
    send(message: M): void;
    /**
     * @private
     * @param {string} text
     */
    private write;
    /** Closes the transport; the session and the browser go on. */
    close(): void;
    /**
     * @private
     * @param {TransportCloseReason} reason
     */
    private shut;
    /**
     * Plans one message's handing on for a later turn: each message gets its turn as it
     * comes, as in the libraries' own pipe transports.
     * @private
     */
    private handOnLater;
    /**
     * Hands the first waiting message on; one that waits for a step (a download moved into
     * place) holds back those after it until the step is done.
     * @private
     */
    private handOnNext;
    /**
     * Calls onclose for an end that waited for the messages before it.
     * @private
     */
    private endIfHandedOn;
    /**
     * The DevTools connection is one client for the browser, whichever transport carries
     * it: a client that goes leaves its targets detached and auto-attach off, so that the
     * next one is told of every target, the existing pages included.
     * @private
     */
    private release;
    /**
     * Follows which targets the client is attached to at the browser's level.
     * @private
     * @param {string} text
     */
    private track;
    /**
     * @private
     * @param {Buffer} record
     */
    private deliver;
    /**
     * @private
     * @param {string} text
     */
    private handOn;
    /**
     * Hands a message to the client; what the client throws ends the transport, never the
     * process (it would be thrown from the data pipe's event).
     * @private
     * @param {any} message
     */
    private pass;
}
/**
 * Why a transport closed: its own `close()`, the data pipe's end, the browser's DevTools
 * output ending ("cdp-closed"), the session's end, a DevTools write that failed, a client
 * that threw on a message ("client-error") or sent the other kind of message
 * ("wrong-client": Puppeteer given the objects transport, or Playwright the text one).
 */
export type TransportCloseReason = "closed" | "data-pipe-ended" | "cdp-closed" | "session-ended" | "write-failed" | "client-error" | "wrong-client";
export type TransportOptions = {
    /**
     * carry parsed objects (Playwright's connectOverCDP) instead
     * of JSON text (Puppeteer's connect)
     */
    objects?: boolean | undefined;
    /**
     * the session's uploads and
     * downloads: the files given to file inputs are copied there, and downloads to a directory
     * the browser was not granted are saved there first (set by a launched browser's transport())
     */
    files?: import("./file_handover.js").HandoverFiles | undefined;
};
