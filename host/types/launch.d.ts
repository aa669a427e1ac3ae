/**
 * @typedef {object} LaunchOptions
 * @property {string} [cordwell] absolute path of the Cordwell executable (default: the
 *   variable CORDWELL_BINARY, else the platform package `@cordwell/linux-x64`..., the
 *   package's own bin/, a repository build beside it, an Electron app's resources)
 * @property {string} [executable] absolute path of the browser's real executable (default:
 *   the variable CORDWELL_BROWSER, else the usual install paths; a launcher script such as
 *   /usr/bin/chromium is resolved to the binary it runs)
 * @property {number} [upstreamPort] port of the SOCKS5 proxy on 127.0.0.1 that the
 *   browser's connections are relayed to (default: a SOCKS5 upstream of this process's own,
 *   for the session's life)
 * @property {string[]} [args] extra browser arguments ("--headless", "--user-data-dir=...")
 * @property {number} [leaseMs] duration of each grant, 2000 to 300000 (default 30000),
 *   renewed every third of it for as long as the browser lives
 * @property {number} [startTimeoutMs] how long to wait for "ready" (default 30000)
 * @property {number} [requestTimeoutMs] default wait for each request's answer (default 30000)
 * @property {NodeJS.ProcessEnv} [env] environment of Cordwell (the browser does not get it)
 * @property {Record<string, string>} [environment] variables added to the browser's own small
 *   environment (HOME, PATH, USER, LOGNAME, TMPDIR and XDG_RUNTIME_DIR of its view), such as
 *   DISPLAY, LANG or TZ
 * @property {Grant[]} [grants] the host's paths the browser may see besides the system's
 *   directories and its profile (each an existing absolute path, checked by Cordwell)
 * @property {import('./scratch.js').SessionScratch} [scratch] the session's directory, made
 *   by the drop-ins before the launch (default: one made here); removed at the end
 * @property {boolean} [testSession] run "--test-session" instead of passing this process's pid
 * @property {'namespaces'} [confinement] "namespaces": fail (code "confinement") unless the
 *   browser runs in namespaces of its own
 * @property {AbortSignal} [signal] gives up the launch when aborted (the session is ended)
 * @property {(() => void | Promise<void>)[]} [cleanups] run once the session has ended
 * @property {import('./session.js').NetworkPolicy} [network] where the browser may connect
 *   (default: anywhere the upstream takes it); `session.setNetworkPolicy()` replaces it
 */
/**
 * A path of the host's that the browser is given in its view.
 * @typedef {object} Grant
 * @property {string} path absolute, existing
 * @property {boolean} writable
 */
/**
 * Throws an "invalid-option" error unless `ok`.
 * @param {boolean} ok
 * @param {string} hint
 * @returns {asserts ok}
 */
export function expectOption(ok: boolean, hint: string): asserts ok;
/**
 * Checks what `launch()` is given before anything starts, so that a mistake costs nothing
 * and the error says what to change.
 * @param {LaunchOptions} options
 */
export function checkLaunchOptions({ upstreamPort, args, leaseMs, startTimeoutMs, requestTimeoutMs, confinement, grants, environment, network, }: LaunchOptions): void;
/**
 * Starts a session and its browser in one call: the session, the data pipe, "init", the
 * lease keeper (its first grant awaited), the browser launched with its DevTools pipe,
 * and the phase reported as "running" (so that the session never stops for lack of
 * progress). The options are checked, and the binaries found, before anything starts;
 * on any later failure the session is ended before the promise rejects.
 * @param {LaunchOptions} [options]
 * @returns {Promise<LaunchedBrowser>}
 */
export function launch(options?: LaunchOptions | undefined): Promise<LaunchedBrowser>;
/**
 * A browser launched by `launch()`: its session, its lease keeper, its data pipe, the
 * launch reply, and transports for Puppeteer and Playwright.
 */
export class LaunchedBrowser {
    /**
     * @param {import('./session.js').CordwellSession} session
     * @param {import('./data_pipe.js').DataPipe} dataPipe
     * @param {import('./lease_keeper.js').LeaseKeeper} lease
     * @param {import('./session.js').LaunchedProcess} launched
     * @param {number} relayPort
     * @param {Promise<void>} [cleanedUp] settles once what the launch made for the session is removed
     * @param {import('./scratch.js').SessionScratch | null} [scratch]
     * @param {Grant[]} [grants]
     * @param {Record<string, string>} [environment]
     */
    constructor(session: import("./session.js").CordwellSession, dataPipe: import("./data_pipe.js").DataPipe, lease: import("./lease_keeper.js").LeaseKeeper, launched: import("./session.js").LaunchedProcess, relayPort: number, cleanedUp?: Promise<void> | undefined, scratch?: import("./scratch.js").SessionScratch | null | undefined, grants?: Grant[] | undefined, environment?: Record<string, string> | undefined);
    /** The session: commands (`network`, `status`, ...), events and its end. */
    session: import("./session.js").CordwellSession;
    /** The data pipe that carries the browser's DevTools output. */
    dataPipe: import("./data_pipe.js").DataPipe;
    /** The lease keeper, renewing the lease until the session ends. */
    lease: import("./lease_keeper.js").LeaseKeeper;
    /** The launch reply: pid, start time and executable path of the browser's main process. */
    launched: import("./session.js").LaunchedProcess;
    /** The browser's main process. */
    pid: number;
    /** The loopback proxy relay's port. */
    relayPort: number;
    /** @private */
    private cleanedUp;
    /** The session's private directory (uploads, downloads, data pipe), removed at the end. */
    scratch: import("./scratch.js").SessionScratch | null;
    /** What the browser was granted besides its profile (given by "--user-data-dir"). */
    grants: Grant[];
    /** The variables the browser was given besides those of its view. */
    environment: Record<string, string>;
    /** @private @type {CdpTransport<any> | null} */
    private current;
    /**
     * The browser's DevTools connection: JSON text for Puppeteer's `connect({ transport })`,
     * objects for Playwright's `chromium.connectOverCDP()` with `{ objects: true }`. One
     * transport is open at a time ("transport-busy" otherwise): close one before the next.
     * @overload
     * @param {{ objects: true }} options
     * @returns {CdpTransport<object>}
     */
    transport(options: {
        objects: true;
    }): CdpTransport<object>;
    /**
     * @overload
     * @param {{ objects?: false }} [options]
     * @returns {CdpTransport<string>}
     */
    transport(options?: {
        objects?: false;
    } | undefined): CdpTransport<string>;
    /**
     * Ends the session: the lease keeper stops, every browser process is killed, and the
     * promise resolves once Cordwell has exited and what the launch made for the session
     * (data pipe, upstream, temporary profile) is removed. The "stopped" reason is then
     * "guardian-exited".
     * @returns {Promise<import('./session.js').SessionEnd>}
     */
    close(): Promise<import("./session.js").SessionEnd>;
    /**
     * `await using browser = await launch(...)` closes it at the end of the block.
     * @returns {Promise<void>}
     */
    [Symbol.asyncDispose](): Promise<void>;
}
export type LaunchOptions = {
    /**
     * absolute path of the Cordwell executable (default: the
     * variable CORDWELL_BINARY, else the platform package `@cordwell/linux-x64`..., the
     * package's own bin/, a repository build beside it, an Electron app's resources)
     */
    cordwell?: string | undefined;
    /**
     * absolute path of the browser's real executable (default:
     * the variable CORDWELL_BROWSER, else the usual install paths; a launcher script such as
     * /usr/bin/chromium is resolved to the binary it runs)
     */
    executable?: string | undefined;
    /**
     * port of the SOCKS5 proxy on 127.0.0.1 that the
     * browser's connections are relayed to (default: a SOCKS5 upstream of this process's own,
     * for the session's life)
     */
    upstreamPort?: number | undefined;
    /**
     * extra browser arguments ("--headless", "--user-data-dir=...")
     */
    args?: string[] | undefined;
    /**
     * duration of each grant, 2000 to 300000 (default 30000),
     * renewed every third of it for as long as the browser lives
     */
    leaseMs?: number | undefined;
    /**
     * how long to wait for "ready" (default 30000)
     */
    startTimeoutMs?: number | undefined;
    /**
     * default wait for each request's answer (default 30000)
     */
    requestTimeoutMs?: number | undefined;
    /**
     * environment of Cordwell (the browser does not get it)
     */
    env?: NodeJS.ProcessEnv | undefined;
    /**
     * variables added to the browser's own small
     * environment (HOME, PATH, USER, LOGNAME, TMPDIR and XDG_RUNTIME_DIR of its view), such as
     * DISPLAY, LANG or TZ
     */
    environment?: Record<string, string> | undefined;
    /**
     * the host's paths the browser may see besides the system's
     * directories and its profile (each an existing absolute path, checked by Cordwell)
     */
    grants?: Grant[] | undefined;
    /**
     * the session's directory, made
     * by the drop-ins before the launch (default: one made here); removed at the end
     */
    scratch?: import("./scratch.js").SessionScratch | undefined;
    /**
     * run "--test-session" instead of passing this process's pid
     */
    testSession?: boolean | undefined;
    /**
     * "namespaces": fail (code "confinement") unless the
     * browser runs in namespaces of its own
     */
    confinement?: "namespaces" | undefined;
    /**
     * gives up the launch when aborted (the session is ended)
     */
    signal?: AbortSignal | undefined;
    /**
     * run once the session has ended
     */
    cleanups?: (() => void | Promise<void>)[] | undefined;
    /**
     * where the browser may connect
     * (default: anywhere the upstream takes it); `session.setNetworkPolicy()` replaces it
     */
    network?: import("./session.js").NetworkPolicy | undefined;
};
/**
 * A path of the host's that the browser is given in its view.
 */
export type Grant = {
    /**
     * absolute, existing
     */
    path: string;
    writable: boolean;
};
import { CdpTransport } from './transport.js';
