/**
 * Starts a session and its browser in one call: the session, the data pipe, "init", the
 * lease keeper (its first grant awaited), the browser launched with its DevTools pipe,
 * and the phase reported as "running" (so that the session never stops for lack of
 * progress). On any failure the session is ended before the promise rejects.
 * @param {LaunchOptions} options
 * @returns {Promise<LaunchedBrowser>}
 */
export function launch({ cordwell, executable, upstreamPort, args, leaseMs, startTimeoutMs, requestTimeoutMs, env, testSession, signal, }: LaunchOptions): Promise<LaunchedBrowser>;
/**
 * @typedef {object} LaunchOptions
 * @property {string} cordwell absolute path of the Cordwell executable
 * @property {string} executable absolute path of the browser's real executable
 * @property {number} upstreamPort port of the SOCKS5 proxy on 127.0.0.1 that the
 *   browser's connections are relayed to (an app without a proxy of its own runs one,
 *   or gives any unused port when the browser needs no network)
 * @property {string[]} [args] extra browser arguments ("--headless", "--user-data-dir=...")
 * @property {number} [leaseMs] duration of each grant, 2000 to 300000 (default 30000),
 *   renewed every third of it for as long as the browser lives
 * @property {number} [startTimeoutMs] how long to wait for "ready" (default 30000)
 * @property {number} [requestTimeoutMs] default wait for each request's answer (default 30000)
 * @property {NodeJS.ProcessEnv} [env] environment of Cordwell and the browser
 * @property {boolean} [testSession] run "--test-session" instead of passing this process's pid
 * @property {AbortSignal} [signal] gives up the launch when aborted (the session is ended)
 */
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
     */
    constructor(session: import("./session.js").CordwellSession, dataPipe: import("./data_pipe.js").DataPipe, lease: import("./lease_keeper.js").LeaseKeeper, launched: import("./session.js").LaunchedProcess, relayPort: number);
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
     * promise resolves once Cordwell has exited. The "stopped" reason is then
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
     * absolute path of the Cordwell executable
     */
    cordwell: string;
    /**
     * absolute path of the browser's real executable
     */
    executable: string;
    /**
     * port of the SOCKS5 proxy on 127.0.0.1 that the
     * browser's connections are relayed to (an app without a proxy of its own runs one,
     * or gives any unused port when the browser needs no network)
     */
    upstreamPort: number;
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
     * environment of Cordwell and the browser
     */
    env?: NodeJS.ProcessEnv | undefined;
    /**
     * run "--test-session" instead of passing this process's pid
     */
    testSession?: boolean | undefined;
    /**
     * gives up the launch when aborted (the session is ended)
     */
    signal?: AbortSignal | undefined;
};
import { CdpTransport } from './transport.js';
