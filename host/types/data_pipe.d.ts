/**
 * Makes a private directory with a listener at ".../cdp.sock" and a fresh token.
 * @param {DataPipeOptions} [options]
 * @returns {Promise<DataPipe>}
 */
export function openDataPipe({ parentDirectory }?: DataPipeOptions | undefined): Promise<DataPipe>;
/**
 * @typedef {object} DataPipeOptions
 * @property {string} [parentDirectory] where the private directory is made (default: the system's temporary directory)
 */
/**
 * @typedef {object} DataPipeEvents
 * @property {[]} connect the root agent connected and presented the token
 * @property {[chunk: Buffer]} data DevTools output of the browser
 * @property {[]} end the connection ended
 */
/**
 * The host's end of the data pipe: a listener at "<private directory>/cdp.sock" and a
 * fresh 32-byte token. It takes the first connection that presents the token as its
 * first 32 bytes (others are dropped), then stops listening and passes on what that
 * connection carries: the browser's DevTools output.
 *
 * Events (DataPipeEvents): "connect" (), "data" (chunk: Buffer), "end" ().
 * @extends {EventEmitter<DataPipeEvents>}
 */
export class DataPipe extends EventEmitter<DataPipeEvents> {
    /**
     * @param {string} directory
     * @param {import('node:net').Server} server
     */
    constructor(directory: string, server: import("node:net").Server);
    /** The private directory (mode 0700) that holds the listener. */
    directory: string;
    /** The listener's path, sent as "dataPipeName". */
    path: string;
    /** @private */
    private token;
    /** The token, base64-encoded, sent as "dataPipeToken". */
    tokenBase64: string;
    /** @private */
    private server;
    /** @private @type {import('node:net').Socket | null} */
    private connection;
    /** True once a connection presented the token. */
    connected: boolean;
    /** True once the authenticated connection has ended. */
    hasEnded: boolean;
    /** @private */
    private closed;
    /** @private @type {Promise<void> | null} */
    private closing;
    /**
     * Checks the token of a new connection.
     * @private
     * @param {import('node:net').Socket} socket
     */
    private admit;
    /**
     * @private
     * @param {import('node:net').Socket} socket
     * @param {Buffer} rest bytes that came with the token
     */
    private accept;
    /**
     * Stops listening, ends the connection and removes the socket and the directory; every
     * call resolves once that is done.
     * @returns {Promise<void>}
     */
    close(): Promise<void>;
}
export type DataPipeOptions = {
    /**
     * where the private directory is made (default: the system's temporary directory)
     */
    parentDirectory?: string | undefined;
};
export type DataPipeEvents = {
    /**
     * the root agent connected and presented the token
     */
    connect: [];
    /**
     * DevTools output of the browser
     */
    data: [chunk: Buffer];
    /**
     * the connection ended
     */
    end: [];
};
import { EventEmitter } from 'node:events';
