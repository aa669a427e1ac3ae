/**
 * Starts a client session: spawns Cordwell with this process's pid (or
 * "--test-session") and resolves once its "ready" line arrives. Rejects with a
 * CordwellError when the session cannot start ("MAC_NATIVE_SESSION_FAILED", or
 * "session-start" when Cordwell exited, could not be run or did not become ready).
 * @param {string} binary absolute path of the Cordwell executable
 * @param {StartOptions} [options]
 * @returns {Promise<CordwellSession>}
 */
export function startSession(binary: string, { testSession, startTimeoutMs, env }?: StartOptions | undefined): Promise<CordwellSession>;
/** The longest request line the root agent accepts, newline excluded. */
export const MAX_LINE_BYTES: 131072;
/** The largest chunk that one "cdp-write" request may carry. */
export const MAX_CDP_CHUNK_BYTES: 32768;
/**
 * @typedef {object} ReadyMessage
 * @property {'ready'} type
 * @property {number} protocol
 * @property {number} nativePid the root agent's pid
 * @property {number} watchPid the watch agent's pid
 * @property {string} ownership
 */
/**
 * @typedef {object} StoppedEvent
 * @property {string} reason
 * @property {boolean} processesStopped
 */
/**
 * @typedef {object} SessionEnd
 * @property {number | null} status exit status of the Cordwell child (null when killed by a signal)
 * @property {NodeJS.Signals | null} signal the signal that killed it, if any
 * @property {StoppedEvent | null} stopped the last "stopped" event seen, if any
 */
/**
 * @typedef {object} LaunchedProcess
 * @property {number} pid
 * @property {string} startTicks
 * @property {string} imagePath
 */
/**
 * @typedef {object} ProcessEntry
 * @property {number} pid
 * @property {string} startTicks
 * @property {string} imagePath
 * @property {number} processGroup
 */
/**
 * @typedef {object} SessionStatus
 * @property {boolean} launched
 * @property {number} remainingMs
 * @property {string} phase
 * @property {boolean} networkEnabled
 * @property {number} sockets
 * @property {boolean} ownershipConfirmed
 * @property {ProcessEntry[]} processes
 * @property {number} ownershipPauses
 * @property {number} ownershipRecoveries
 * @property {number} ownershipLongestPauseMs
 * @property {string} ownershipSampleIssue
 */
/** @typedef {'preparing' | 'restoring' | 'running' | 'handoff'} Phase */
/**
 * @typedef {object} InitOptions
 * @property {string} executable absolute path of the browser's real executable
 * @property {number} upstreamPort port of the SOCKS5 proxy on 127.0.0.1
 * @property {import('./data_pipe.js').DataPipe} dataPipe where the root agent sends DevTools output;
 *   closed (listener and directory removed) when the session ends
 */
/**
 * @typedef {object} StartOptions
 * @property {boolean} [testSession] run "--test-session" instead of passing this process's pid
 * @property {number} [startTimeoutMs] how long to wait for "ready" (default 30000)
 * @property {NodeJS.ProcessEnv} [env] environment of the Cordwell child, which its agents
 *   and the browser inherit (default: this process's environment)
 */
/**
 * One running client session: the Cordwell child of this process, its "ready" data, a
 * method per command, the session's events ("stalled", "stopped", "cdp-closed") and its
 * end as a promise.
 *
 * Events: "stalled" (phase: string), "stopped" (event: StoppedEvent), "cdp-closed" (),
 * "end" (end: SessionEnd), "unexpected-line" (line: string).
 */
export class CordwellSession extends EventEmitter<[never]> {
    /**
     * @param {import('node:child_process').ChildProcessByStdio<import('node:stream').Writable, import('node:stream').Readable, null>} child
     * @param {ReadyMessage} ready
     * @param {Promise<SessionEnd>} ended
     */
    constructor(child: import("node:child_process").ChildProcessByStdio<import("node:stream").Writable, import("node:stream").Readable, null>, ready: ReadyMessage, ended: Promise<SessionEnd>);
    /** @private */
    private child;
    /** The pid of the Cordwell child (the client session). */
    pid: number;
    /** The root agent's pid. */
    nativePid: number;
    /** The watch agent's pid. */
    watchPid: number;
    /** The message protocol the root agent speaks. */
    protocol: number;
    /** @type {StoppedEvent | null} the "stopped" event, once seen */
    stopped: StoppedEvent | null;
    /** True once the Cordwell child has exited and its output is read. */
    hasEnded: boolean;
    /** Settles when the Cordwell child has exited; never rejects. */
    ended: Promise<SessionEnd>;
    /** @private */
    private nextId;
    /** @private @type {Map<string, { resolve: (value: any) => void, reject: (error: Error) => void }>} */
    private pending;
    /**
     * Sends one request and resolves with its result object, or rejects with a
     * CordwellError carrying the reply's "code" and "detail".
     * @param {string} command
     * @param {Record<string, unknown>} [args]
     * @returns {Promise<any>}
     */
    request(command: string, args?: Record<string, unknown> | undefined): Promise<any>;
    /**
     * Binds the session to a browser, an upstream proxy and the data pipe.
     * @param {InitOptions} options
     * @returns {Promise<number>} the loopback proxy listener's port
     */
    init({ executable, upstreamPort, dataPipe }: InitOptions): Promise<number>;
    /** @returns {Promise<string>} a one-time lease ticket */
    ticket(): Promise<string>;
    /**
     * @param {string} ticket
     * @param {number} sequence the same positive number for every grant of the session
     * @param {number} remainingMs 1 to 300000; the deadline is 1000 ms shorter, counted from the ticket
     * @returns {Promise<number>} the lease's remaining time
     */
    grant(ticket: string, sequence: number, remainingMs: number): Promise<number>;
    /**
     * Opens or closes the browser's network access.
     * @param {boolean} enabled
     * @returns {Promise<boolean>} whether the network is now open
     */
    network(enabled: boolean): Promise<boolean>;
    /**
     * Reports progress; (stage, units) must never go back.
     * @param {Phase} phase
     * @param {number} stage
     * @param {number} units
     * @returns {Promise<string>}
     */
    phase(phase: Phase, stage: number, units: number): Promise<string>;
    /**
     * Starts the browser.
     * @param {string[]} args extra browser arguments
     * @param {{ cdpPipe?: boolean }} [options]
     * @returns {Promise<LaunchedProcess>}
     */
    launch(args: string[], { cdpPipe }?: {
        cdpPipe?: boolean;
    } | undefined): Promise<LaunchedProcess>;
    /** @returns {Promise<SessionStatus>} */
    status(): Promise<SessionStatus>;
    /**
     * Asks the root agent to stop the session; the "stopped" event comes before the reply.
     * @returns {Promise<void>}
     */
    stop(): Promise<void>;
    /**
     * Writes one chunk of DevTools input to the browser.
     * @param {Uint8Array} chunk at most 32768 bytes
     * @returns {Promise<number>} bytes written
     */
    cdpWrite(chunk: Uint8Array): Promise<number>;
    /**
     * Ends the session the ordinary way, by closing the child's standard input.
     * @returns {Promise<SessionEnd>}
     */
    close(): Promise<SessionEnd>;
    /**
     * Sends a signal to the Cordwell child (SIGKILL by default).
     * @param {NodeJS.Signals} [signal]
     * @returns {Promise<SessionEnd>}
     */
    kill(signal?: NodeJS.Signals | undefined): Promise<SessionEnd>;
    /**
     * Handles one line of the child's standard output after "ready".
     * @internal
     * @param {string} line
     */
    handleLine(line: string): void;
}
export type ReadyMessage = {
    type: "ready";
    protocol: number;
    /**
     * the root agent's pid
     */
    nativePid: number;
    /**
     * the watch agent's pid
     */
    watchPid: number;
    ownership: string;
};
export type StoppedEvent = {
    reason: string;
    processesStopped: boolean;
};
export type SessionEnd = {
    /**
     * exit status of the Cordwell child (null when killed by a signal)
     */
    status: number | null;
    /**
     * the signal that killed it, if any
     */
    signal: NodeJS.Signals | null;
    /**
     * the last "stopped" event seen, if any
     */
    stopped: StoppedEvent | null;
};
export type LaunchedProcess = {
    pid: number;
    startTicks: string;
    imagePath: string;
};
export type ProcessEntry = {
    pid: number;
    startTicks: string;
    imagePath: string;
    processGroup: number;
};
export type SessionStatus = {
    launched: boolean;
    remainingMs: number;
    phase: string;
    networkEnabled: boolean;
    sockets: number;
    ownershipConfirmed: boolean;
    processes: ProcessEntry[];
    ownershipPauses: number;
    ownershipRecoveries: number;
    ownershipLongestPauseMs: number;
    ownershipSampleIssue: string;
};
export type Phase = "preparing" | "restoring" | "running" | "handoff";
export type InitOptions = {
    /**
     * absolute path of the browser's real executable
     */
    executable: string;
    /**
     * port of the SOCKS5 proxy on 127.0.0.1
     */
    upstreamPort: number;
    /**
     * where the root agent sends DevTools output;
     * closed (listener and directory removed) when the session ends
     */
    dataPipe: import("./data_pipe.js").DataPipe;
};
export type StartOptions = {
    /**
     * run "--test-session" instead of passing this process's pid
     */
    testSession?: boolean | undefined;
    /**
     * how long to wait for "ready" (default 30000)
     */
    startTimeoutMs?: number | undefined;
    /**
     * environment of the Cordwell child, which its agents
     * and the browser inherit (default: this process's environment)
     */
    env?: NodeJS.ProcessEnv | undefined;
};
import { EventEmitter } from 'node:events';
