/**
 * The rewriting of one transport's messages.
 * @param {HandoverFiles} files
 */
export function createFileHandover(files: HandoverFiles): {
    /**
     * For a message to the browser: null when it goes as it is, else what to send instead
     * (text), or the error answer to hand back to the client when the files could not be
     * handed over.
     * @param {string} text
     * @returns {Promise<{ text: string } | { answer: object }> | null}
     */
    outgoing(text: string): Promise<{
        text: string;
    } | {
        answer: object;
    }> | null;
    /**
     * For a message from the browser: null when it is handed on as it is.
     * @param {string} text
     * @returns {IncomingStep | null}
     */
    incoming(text: string): IncomingStep | null;
};
/**
 * Where the session keeps what it hands over.
 */
export type HandoverFiles = {
    /**
     * the session's uploads directory (granted read-only)
     */
    uploads: string;
    /**
     * the session's downloads directory (granted writable)
     */
    downloads: string;
    /**
     * everything the browser was granted
     */
    grants: import("./launch.js").Grant[];
};
/**
 * A download directory that was asked for and the granted one the browser saves in.
 */
export type Redirect = {
    asked: string;
    real: string;
    /**
     * "allow" (saved under the suggested name) or "allowAndName" (under its guid)
     */
    behavior: string;
    /**
     * whether the client asked for the download events itself
     */
    events: boolean;
};
/**
 * What the transport does with a message from the browser.
 */
export type IncomingStep = {
    /**
     * not handed on (a download event the client did not ask for)
     */
    drop: boolean;
    /**
     * settles when the message may be handed on
     */
    ready: Promise<void> | null;
};
