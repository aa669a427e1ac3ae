import { openDataPipe } from './data_pipe.js';
import { debug } from './debug.js';
import { CordwellError } from './errors.js';
import { chromiumAsRootProblem } from './explain.js';
import { keepLease } from './lease_keeper.js';
import { startSession } from './session.js';
import { CdpTransport } from './transport.js';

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
  constructor(session, dataPipe, lease, launched, relayPort) {
    /** The session: commands (`network`, `status`, ...), events and its end. */
    this.session = session;
    /** The data pipe that carries the browser's DevTools output. */
    this.dataPipe = dataPipe;
    /** The lease keeper, renewing the lease until the session ends. */
    this.lease = lease;
    /** The launch reply: pid, start time and executable path of the browser's main process. */
    this.launched = launched;
    /** The browser's main process. */
    this.pid = launched.pid;
    /** The loopback proxy relay's port. */
    this.relayPort = relayPort;
    /** @private @type {CdpTransport<any> | null} */
    this.current = null;
  }

  /**
   * The browser's DevTools connection: JSON text for Puppeteer's `connect({ transport })`,
   * objects for Playwright's `chromium.connectOverCDP()` with `{ objects: true }`. One
   * transport is open at a time ("transport-busy" otherwise): close one before the next.
   * @overload
   * @param {{ objects: true }} options
   * @returns {CdpTransport<object>}
   */
  /**
   * @overload
   * @param {{ objects?: false }} [options]
   * @returns {CdpTransport<string>}
   */
  /**
   * @param {import('./transport.js').TransportOptions} [options]
   * @returns {CdpTransport<any>}
   */
  transport(options) {
    if (this.current && !this.current.isClosed) {
      throw new CordwellError('transport-busy', null, {
        hint: 'this browser has an open transport: close it (or disconnect its client) first',
      });
    }
    this.current = new CdpTransport(this.session, this.dataPipe, options);
    return this.current;
  }

  /**
   * Ends the session: the lease keeper stops, every browser process is killed, and the
   * promise resolves once Cordwell has exited. The "stopped" reason is then
   * "guardian-exited".
   * @returns {Promise<import('./session.js').SessionEnd>}
   */
  async close() {
    this.lease.stop();
    const end = await this.session.close();
    await this.dataPipe.close();
    return end;
  }

  /**
   * `await using browser = await launch(...)` closes it at the end of the block.
   * @returns {Promise<void>}
   */
  async [Symbol.asyncDispose]() {
    await this.close();
  }
}

/**
 * Starts a session and its browser in one call: the session, the data pipe, "init", the
 * lease keeper (its first grant awaited), the browser launched with its DevTools pipe,
 * and the phase reported as "running" (so that the session never stops for lack of
 * progress). On any failure the session is ended before the promise rejects.
 * @param {LaunchOptions} options
 * @returns {Promise<LaunchedBrowser>}
 */
export async function launch({
  cordwell, executable, upstreamPort, args = [], leaseMs = 30000, startTimeoutMs, requestTimeoutMs, env,
  testSession, signal,
}) {
  // Checked before anything starts: such a launch could only fail.
  const asRoot = chromiumAsRootProblem(executable);
  if (asRoot) throw new CordwellError('chromium-as-root', null, { hint: asRoot });
  signal?.throwIfAborted();
  const session = await startSession(cordwell, { startTimeoutMs, requestTimeoutMs, env, testSession });
  const abandon = () => { session.close(); };
  signal?.addEventListener('abort', abandon, { once: true });
  try {
    signal?.throwIfAborted();
    const dataPipe = await openDataPipe();
    const options = { signal };
    const relayPort = await session.init({ executable, upstreamPort, dataPipe }, options);
    const lease = keepLease(session, { remainingMs: leaseMs });
    await lease.ready;
    const launched = await session.launch(args, { cdpPipe: true, ...options });
    await session.phase('running', 1, 0, options);
    debug('browser %d launched under session %d', launched.pid, session.pid);
    return new LaunchedBrowser(session, dataPipe, lease, launched, relayPort);
  } catch (error) {
    await session.close();
    if (signal?.aborted && !(error instanceof CordwellError && error.code === 'aborted')) {
      throw new CordwellError('aborted', 'launch', { cause: signal.reason });
    }
    throw error;
  } finally {
    signal?.removeEventListener('abort', abandon);
  }
}
