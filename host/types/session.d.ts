/**
 * Starts a client session: spawns Cordwell with this process's pid (or
 * "--test-session") and resolves once its "ready" line arrives. Rejects with a
 * CordwellError when the session cannot start ("MAC_NATIVE_SESSION_FAILED", or
 * "session-start" when Cordwell exited, could not be run or did not become ready); its
 * hint says what is wrong where the library can tell (a relative or missing binary path,
 * a host outside any cgroup subtree its user may write).
 * @param {string} binary absolute path of the Cordwell executable
 * @param {StartOptions} [options]
 * @returns {Promise<CordwellSession>}
 */
export function startSession(binary: string, { testSession, startTimeoutMs, requestTimeoutMs, env, }?: StartOptions | undefined): Promise<CordwellSession>;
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
 * Why a session stopped. "requested": a "stop" request; "guardian-exited": the root agent
 * is gone, which is also what an ordinary end (standard input closed) reports, as the
 * client session then reports the watch agent's result; the others as their names say.
 * @typedef {'requested' | 'client-exited' | 'control-closed' | 'watchdog-lost' | 'system-sleep'
 *   | 'lease-expired' | 'no-progress' | 'ownership-unconfirmed' | 'browser-exited'
 *   | 'native-protocol-failure' | 'guardian-exited' | 'guardian-unresponsive'
 *   | 'native-supervision-failed'} StopReason
 */
/**
 * @typedef {object} StoppedEvent
 * @property {StopReason} reason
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
 * @property {string} imagePath the path, with U+FFFD for each byte that is not UTF-8
 * @property {string} [imagePathBase64] the path's exact bytes, only when it is not UTF-8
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
 * @property {'namespaces' | 'cgroup'} confinement whether the browser runs in namespaces of its
 *   own, or in the session's cgroup alone (the kernel refused the namespaces)
 * @property {{ rules: number, refused: number, unreported: number }} networkPolicy the rules
 *   of the destination policy in force, the destinations refused, and the refusals that
 *   the event limit left unreported
 */
/**
 * Where the browser may connect: patterns (an exact name, "*.suffix", an IPv4 or IPv6
 * address or CIDR range, or "private"), each optionally with ":port". Deny wins; a
 * destination that a non-empty allow list does not match is refused.
 * @typedef {object} NetworkPolicy
 * @property {string[]} [allow]
 * @property {string[]} [deny]
 */
/**
 * A destination the policy refused ("network-refused").
 * @typedef {object} NetworkRefusal
 * @property {string} host as the browser named it
 * @property {number} port
 * @property {'deny' | 'allow' | 'name'} list the deny list matched, the allow list did not,
 *   or the host is no host name
 * @property {string | null} rule the deny rule that matched
 * @property {number} unreported refusals held back since the previous event
 */
/** @typedef {'preparing' | 'restoring' | 'running' | 'handoff'} Phase */
/**
 * @typedef {object} InitOptions
 * @property {string} executable absolute path of the browser's real executable
 * @property {number} upstreamPort port of the SOCKS5 proxy on 127.0.0.1
 * @property {import('./data_pipe.js').DataPipe} dataPipe where the root agent sends DevTools output;
 *   closed (listener and directory removed) when the session ends
 * @property {NetworkPolicy} [network] the destination policy from the start (default: none)
 */
/**
 * @typedef {object} StartOptions
 * @property {boolean} [testSession] run "--test-session" instead of passing this process's pid
 * @property {number} [startTimeoutMs] how long to wait for "ready" (default 30000)
 * @property {number} [requestTimeoutMs] how long each request and DevTools command waits
 *   for its answer unless given its own `timeoutMs` (default 30000; 0 waits without limit)
 * @property {NodeJS.ProcessEnv} [env] environment of the Cordwell child (default: this
 *   process's environment); neither its agents nor the browser inherit it: the runner gives
 *   the agents an environment of its own, and the browser gets only what `launch` passes
 */
/**
 * @typedef {object} SessionEvents
 * @property {[phase: string]} stalled no progress for 120 s outside the phase "running"
 * @property {[event: StoppedEvent]} stopped the session stopped; its processes are being killed
 * @property {[]} cdp-closed the browser's DevTools output ended
 * @property {[refusal: NetworkRefusal]} network-refused the policy refused a destination
 * @property {[end: SessionEnd]} end the Cordwell child has exited
 * @property {[line: string]} unexpected-line a line that is no reply, event or JSON object
 */
/** @typedef {import('./deadline.js').RequestOptions} RequestOptions */
/**
 * One running client session: the Cordwell child of this process, its "ready" data, a
 * method per command, the session's events ("stalled", "stopped", "cdp-closed") and its
 * end as a promise.
 *
 * Events (SessionEvents): "stalled" (phase: string), "stopped" (event: StoppedEvent),
 * "cdp-closed" (), "network-refused" (refusal: NetworkRefusal), "end" (end: SessionEnd),
 * "unexpected-line" (line: string).
 * `await using session = await startSession(...)` closes it at the end of the block.
 * @extends {EventEmitter<SessionEvents>}
 */
export class CordwellSession extends EventEmitter<SessionEvents> {
    /**
     * @param {import('node:child_process').ChildProcessByStdio<import('node:stream').Writable, import('node:stream').Readable, null>} child
     * @param {ReadyMessage} ready
     * @param {Promise<SessionEnd>} ended
     * @param {number} [requestTimeoutMs]
     */
    constructor(child: import("node:child_process").ChildProcessByStdio<import("node:stream").Writable, import("node:stream").Readable, null>, ready: ReadyMessage, ended: Promise<SessionEnd>, requestTimeoutMs?: number | undefined);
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
    /** How long a request waits for its answer unless given its own timeout (0: no limit). */
    requestTimeoutMs: number;
    /** @private @type {string | null} the browser executable given to "init" */
    private executable;
    /** @private set once a grant was accepted */
    private granted;
    /** @private set once a launch was accepted */
    private launched;
    /** @private */
    private nextId;
    /** @private @type {Map<string, { resolve: (value: any) => void, reject: (error: Error) => void }>} */
    private pending;
    /**
     * Sends one request and resolves with its result object, or rejects with a
     * CordwellError carrying the reply's "code" and "detail" ("timeout" or "aborted" when
     * the wait was given up: the request may still be carried out).
     * @param {string} command
     * @param {Record<string, unknown>} [args]
     * @param {RequestOptions} [options]
     * @returns {Promise<any>}
     */
    request(command: string, args?: Record<string, unknown> | undefined, { timeoutMs, signal }?: import("./deadline.js").RequestOptions | undefined): Promise<any>;
    /**
     * Binds the session to a browser, an upstream proxy and the data pipe.
     * @param {InitOptions} init
     * @param {RequestOptions} [options]
     * @returns {Promise<number>} the loopback proxy listener's port
     */
    init({ executable, upstreamPort, dataPipe, network }: InitOptions, options?: import("./deadline.js").RequestOptions | undefined): Promise<number>;
    /**
     * @param {RequestOptions} [options]
     * @returns {Promise<string>} a one-time lease ticket
     */
    ticket(options?: import("./deadline.js").RequestOptions | undefined): Promise<string>;
    /**
     * @param {string} ticket
     * @param {number} sequence the same positive number for every grant of the session
     * @param {number} remainingMs 1 to 300000; the deadline is 1000 ms shorter, counted from the ticket
     * @param {RequestOptions} [options]
     * @returns {Promise<number>} the lease's remaining time
     */
    grant(ticket: string, sequence: number, remainingMs: number, options?: import("./deadline.js").RequestOptions | undefined): Promise<number>;
    /**
     * Opens or closes the browser's network access.
     * @param {boolean} enabled
     * @param {RequestOptions} [options]
     * @returns {Promise<boolean>} whether the network is now open
     */
    network(enabled: boolean, options?: import("./deadline.js").RequestOptions | undefined): Promise<boolean>;
    /**
     * Replaces the destination policy; open connections it refuses are cut.
     * @param {NetworkPolicy | null} policy null for none: every destination, as without one
     * @param {RequestOptions} [options]
     * @returns {Promise<number>} the number of rules now in force
     */
    setNetworkPolicy(policy: NetworkPolicy | null, options?: import("./deadline.js").RequestOptions | undefined): Promise<number>;
    /**
     * Reports progress; (stage, units) must never go back.
     * @param {Phase} phase
     * @param {number} stage
     * @param {number} units
     * @param {RequestOptions} [options]
     * @returns {Promise<string>}
     */
    phase(phase: Phase, stage: number, units: number, options?: import("./deadline.js").RequestOptions | undefined): Promise<string>;
    /**
     * Starts the browser. Refused at once, before anything is sent, for a browser of the
     * Chromium family while this process runs as root ("chromium-as-root").
     * @param {string[]} args extra browser arguments
     * @param {{ cdpPipe?: boolean, grants?: import('./launch.js').Grant[], environment?: Record<string, string> } & RequestOptions} [options]
     *   grants: the host's paths in the browser's view; environment: variables added to the browser's own
     * @returns {Promise<LaunchedProcess>}
     */
    launch(args: string[], { cdpPipe, grants, environment, ...options }?: ({
        cdpPipe?: boolean;
        grants?: import("./launch.js").Grant[];
        environment?: Record<string, string>;
    } & import("./deadline.js").RequestOptions) | undefined): Promise<LaunchedProcess>;
    /**
     * @param {RequestOptions} [options]
     * @returns {Promise<SessionStatus>}
     */
    status(options?: import("./deadline.js").RequestOptions | undefined): Promise<SessionStatus>;
    /**
     * Asks the root agent to stop the session; the "stopped" event (reason "requested")
     * comes before the reply.
     * @param {RequestOptions} [options]
     * @returns {Promise<void>}
     */
    stop(options?: import("./deadline.js").RequestOptions | undefined): Promise<void>;
    /**
     * Writes one chunk of DevTools input to the browser.
     * @param {Uint8Array} chunk at most 32768 bytes
     * @param {RequestOptions} [options]
     * @returns {Promise<number>} bytes written
     */
    cdpWrite(chunk: Uint8Array, options?: import("./deadline.js").RequestOptions | undefined): Promise<number>;
    /**
     * Ends the session the ordinary way, by closing the child's standard input. The
     * session then reports "stopped" with the reason "guardian-exited".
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
    /**
     * `await using` ends the session at the end of the block, as `close()` does.
     * @returns {Promise<void>}
     */
    [Symbol.asyncDispose](): Promise<void>;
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
/**
 * Why a session stopped. "requested": a "stop" request; "guardian-exited": the root agent
 * is gone, which is also what an ordinary end (standard input closed) reports, as the
 * client session then reports the watch agent's result; the others as their names say.
 */
export type StopReason = "requested" | "client-exited" | "control-closed" | "watchdog-lost" | "system-sleep" | "lease-expired" | "no-progress" | "ownership-unconfirmed" | "browser-exited" | "native-protocol-failure" | "guardian-exited" | "guardian-unresponsive" | "native-supervision-failed";
export type StoppedEvent = {
    reason: StopReason;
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
    /**
     * the path, with U+FFFD for each byte that is not UTF-8
     */
    imagePath: string;
    /**
     * the path's exact bytes, only when it is not UTF-8
     */
    imagePathBase64?: string | undefined;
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
    /**
     * whether the browser runs in namespaces of its
     * own, or in the session's cgroup alone (the kernel refused the namespaces)
     */
    confinement: "namespaces" | "cgroup";
    /**
     * the rules
     * of the destination policy in force, the destinations refused, and the refusals that
     * the event limit left unreported
     */
    networkPolicy: {
        rules: number;
        refused: number;
        unreported: number;
    };
};
/**
 * Where the browser may connect: patterns (an exact name, "*.suffix", an IPv4 or IPv6
 * address or CIDR range, or "private"), each optionally with ":port". Deny wins; a
 * destination that a non-empty allow list does not match is refused.
 */
export type NetworkPolicy = {
    allow?: string[] | undefined;
    deny?: string[] | undefined;
};
/**
 * A destination the policy refused ("network-refused").
 */
export type NetworkRefusal = {
    /**
     * as the browser named it
     */
    host: string;
    port: number;
    /**
     * the deny list matched, the allow list did not,
     * or the host is no host name
     */
    list: "deny" | "allow" | "name";
    /**
     * the deny rule that matched
     */
    rule: string | null;
    /**
     * refusals held back since the previous event
     */
    unreported: number;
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
    /**
     * the destination policy from the start (default: none)
     */
    network?: NetworkPolicy | undefined;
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
     * how long each request and DevTools command waits
     * for its answer unless given its own `timeoutMs` (default 30000; 0 waits without limit)
     */
    requestTimeoutMs?: number | undefined;
    /**
     * environment of the Cordwell child (default: this
     * process's environment); neither its agents nor the browser inherit it: the runner gives
     * the agents an environment of its own, and the browser gets only what `launch` passes
     */
    env?: NodeJS.ProcessEnv | undefined;
};
export type SessionEvents = {
    /**
     * no progress for 120 s outside the phase "running"
     */
    stalled: [phase: string];
    /**
     * the session stopped; its processes are being killed
     */
    stopped: [event: StoppedEvent];
    /**
     * the browser's DevTools output ended
     */
    "cdp-closed": [];
    /**
     * the policy refused a destination
     */
    "network-refused": [refusal: NetworkRefusal];
    /**
     * the Cordwell child has exited
     */
    end: [end: SessionEnd];
    /**
     * a line that is no reply, event or JSON object
     */
    "unexpected-line": [line: string];
};
export type RequestOptions = import("./deadline.js").RequestOptions;
import { EventEmitter } from 'node:events';
