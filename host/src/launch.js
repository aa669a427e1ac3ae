import { existsSync, readFileSync, rmSync } from 'node:fs';
import { firstRefused } from './arguments.js';
import { openDataPipe } from './data_pipe.js';
import { debug } from './debug.js';
import { findBrowser, findCordwell } from './discover.js';
import { CordwellError } from './errors.js';
import { chromiumAsRootProblem } from './explain.js';
import { keepLease } from './lease_keeper.js';
import { capabilities } from './one_shot.js';
import { lockProfile, makeSessionScratch, removeChromiumTemporary, sweepAbandoned } from './scratch.js';
import { startSession } from './session.js';
import { resolverRulesOf } from './resolver_rules.js';
import { startSocksUpstream } from './socks_upstream.js';
import { CdpTransport } from './transport.js';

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
export function expectOption(ok, hint) {
  if (!ok) throw new CordwellError('invalid-option', null, { hint });
}

/**
 * Checks what `launch()` is given before anything starts, so that a mistake costs nothing
 * and the error says what to change.
 * @param {LaunchOptions} options
 */
export function checkLaunchOptions({
  upstreamPort, args, leaseMs, startTimeoutMs, requestTimeoutMs, confinement, grants, environment, network,
}) {
  expectOption(grants === undefined || (Array.isArray(grants) && grants.every((grant) => grant !== null &&
    typeof grant === 'object' && typeof grant.path === 'string' && grant.path.startsWith('/') &&
    typeof grant.writable === 'boolean')),
  `grants must be an array of { path: an absolute path, writable: true or false }, not ${JSON.stringify(grants)}`);
  expectOption(environment === undefined || (environment !== null && typeof environment === 'object' &&
    Object.entries(environment).every(([name, value]) => /^[A-Za-z_][A-Za-z0-9_]*$/.test(name) &&
      typeof value === 'string' && !value.includes('\0'))),
  'environment must be an object of variable names (letters, digits, "_") and string values without NUL');
  expectOption(upstreamPort === undefined || (Number.isInteger(upstreamPort) && upstreamPort > 0 && upstreamPort < 65536),
    `upstreamPort must be the port (1 to 65535) of a SOCKS5 proxy on 127.0.0.1, not ${JSON.stringify(upstreamPort)}; ` +
    'leave it out for a SOCKS5 upstream of the library\'s own');
  expectOption(args === undefined || (Array.isArray(args) && args.every((argument) => typeof argument === 'string')),
    `args must be an array of strings, one browser argument each, not ${JSON.stringify(args)}`);
  expectOption(leaseMs === undefined || (Number.isInteger(leaseMs) && leaseMs >= 2000 && leaseMs <= 300000),
    `leaseMs must be an integer from 2000 to 300000 (the lease is renewed every third of it), not ${leaseMs}`);
  for (const [name, value] of Object.entries({ startTimeoutMs, requestTimeoutMs })) {
    expectOption(value === undefined || (typeof value === 'number' && value >= 0),
      `${name} must be a number of milliseconds, not ${JSON.stringify(value)}`);
  }
  expectOption(network === undefined || (network !== null && typeof network === 'object' && !Array.isArray(network) &&
    Object.entries(network).every(([list, patterns]) => (list === 'allow' || list === 'deny') &&
      Array.isArray(patterns) && patterns.every((pattern) => typeof pattern === 'string'))),
    'network must be { allow: [...], deny: [...] }, lists of patterns such as "example.com", "*.example.com", ' +
    `"10.0.0.0/8", "private" (each optionally with ":port"), not ${JSON.stringify(network)}`);
  expectOption(confinement === undefined || confinement === 'namespaces',
    `confinement may only be "namespaces" (required), not ${JSON.stringify(confinement)}`);
  const refused = firstRefused(args ?? []);
  if (refused) {
    throw new CordwellError('MAC_GUARD_REJECTED', 'unsafe-argument', {
      hint: `Cordwell refuses the browser argument ${JSON.stringify(refused.argument)}: ${refused.reason}`,
    });
  }
}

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
  constructor(session, dataPipe, lease, launched, relayPort, cleanedUp = Promise.resolve(), scratch = null,
    grants = [], environment = {}) {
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
    /** @private */
    this.cleanedUp = cleanedUp;
    /** The session's private directory (uploads, downloads, data pipe), removed at the end. */
    this.scratch = scratch;
    /** What the browser was granted besides its profile (given by "--user-data-dir"). */
    this.grants = grants;
    /** The variables the browser was given besides those of its view. */
    this.environment = environment;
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
    this.current = new CdpTransport(this.session, this.dataPipe, {
      ...options,
      files: this.scratch ? { uploads: this.scratch.uploads, downloads: this.scratch.downloads, grants: this.grants } : undefined,
    });
    return this.current;
  }

  /**
   * Ends the session: the lease keeper stops, every browser process is killed, and the
   * promise resolves once Cordwell has exited and what the launch made for the session
   * (data pipe, upstream, temporary profile) is removed. The "stopped" reason is then
   * "guardian-exited".
   * @returns {Promise<import('./session.js').SessionEnd>}
   */
  async close() {
    this.lease.stop();
    const end = await this.session.close();
    await this.dataPipe.close();
    await this.cleanedUp;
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

/** The kernel's per-user namespace limits that the browser's namespaces count against. */
const NAMESPACE_LIMITS = ['user', 'net', 'mnt', 'pid', 'cgroup'].map((kind) => `user.max_${kind}_namespaces`);

/**
 * A kernel setting as /proc/sys shows it to this process, or null.
 * @param {string} name dotted, as sysctl names it
 */
function kernelSetting(name) {
  try {
    return readFileSync(`/proc/sys/${name.replaceAll('.', '/')}`, 'utf8').trim();
  } catch {
    return null;
  }
}

/**
 * What keeps the kernel from giving this process's browser namespaces of its own, and
 * what to change, from the settings this process can read.
 * @returns {string}
 */
function namespacesFix() {
  const exhausted = NAMESPACE_LIMITS.filter((name) => kernelSetting(name) === '0');
  if (exhausted.length > 0) {
    return `${exhausted.join(' and ')} is 0 for this process: raise it (as root: ` +
      `${exhausted.map((name) => `sysctl -w ${name}=10000`).join('; ')}; in a container, where its user ` +
      'namespace is made)';
  }
  if (kernelSetting('kernel.unprivileged_userns_clone') === '0') {
    return 'unprivileged user namespaces are off: as root, sysctl -w kernel.unprivileged_userns_clone=1';
  }
  if (kernelSetting('kernel.apparmor_restrict_unprivileged_userns') === '1') {
    return 'AppArmor restricts unprivileged user namespaces: allow them to this application in an AppArmor ' +
      'profile ("userns,"), or as root sysctl -w kernel.apparmor_restrict_unprivileged_userns=0';
  }
  let filtered = false;
  try {
    filtered = /^Seccomp:\s*2$/m.test(readFileSync('/proc/self/status', 'utf8'));
  } catch {}
  return filtered
    ? 'this process runs under a seccomp filter (a container\'s or a sandbox\'s), which refuses them: run ' +
      'the application where unprivileged user, network, mount, pid and cgroup namespaces are allowed'
    : 'run the application where unprivileged user, network, mount, pid and cgroup namespaces are allowed ' +
      '(a security module or a container may forbid them)';
}

/**
 * Fails with "confinement" unless the session's browser runs in namespaces of its own,
 * saying why the kernel refused them (the capability report tries them the same way) and
 * what to change.
 * @param {import('./session.js').CordwellSession} session
 * @param {string} cordwell
 * @param {import('./session.js').RequestOptions} request
 */
async function requireNamespaces(session, cordwell, request) {
  const status = await session.status(request);
  if (status.confinement === 'namespaces') return;
  const reason = (await capabilities(cordwell).catch(() => null))?.result?.namespaces?.reason;
  throw new CordwellError('confinement', String(status.confinement ?? 'unknown'), {
    hint: 'namespaces were required, but the kernel refused the browser namespaces of its own' +
      (typeof reason === 'string' ? ` (${reason})` : '') + ', so it would run in the session\'s cgroup alone: ' +
      `${namespacesFix()}; or leave out confinement to accept the cgroup alone`,
  });
}

/**
 * Runs each clean-up once, in order, none stopping the others.
 * @param {(() => void | Promise<void>)[]} cleanups
 */
async function runCleanups(cleanups) {
  for (const cleanup of cleanups.splice(0)) {
    try {
      await cleanup();
    } catch (error) {
      debug('clean-up failed: %s', /** @type {Error} */ (error).message);
    }
  }
}

/**
 * Starts a session and its browser in one call: the session, the data pipe, "init", the
 * lease keeper (its first grant awaited), the browser launched with its DevTools pipe,
 * and the phase reported as "running" (so that the session never stops for lack of
 * progress). The options are checked, and the binaries found, before anything starts;
 * on any later failure the session is ended before the promise rejects.
 * @param {LaunchOptions} [options]
 * @returns {Promise<LaunchedBrowser>}
 */
export async function launch(options = {}) {
  expectOption(options !== null && typeof options === 'object', 'launch() takes an options object');
  const {
    args = [], leaseMs = 30000, startTimeoutMs, requestTimeoutMs, env, testSession, signal, confinement,
    cleanups = [], environment,
  } = options;
  /** @type {(() => void | Promise<void>)[]} */
  const pending = [...cleanups];
  // Chromium's singleton directory for a profile given here, which a killed browser leaves.
  const profileArgument = Array.isArray(args)
    ? args.find((argument) => typeof argument === 'string' && /^--?user-data-dir=/i.test(argument)) : undefined;
  if (profileArgument) {
    const profile = profileArgument.slice(profileArgument.indexOf('=') + 1);
    pending.push(() => removeChromiumTemporary(profile));
  }
  let executable = '';
  let cordwell = '';
  /** @type {import('./session.js').CordwellSession} */
  let session;
  /** @type {import('./data_pipe.js').DataPipe} */
  let dataPipe;
  let upstreamPort = options.upstreamPort ?? 0;
  let scratch = options.scratch ?? null;
  /** @type {Grant[]} */
  let grants = [];
  try {
    checkLaunchOptions(options);
    // A profile is held for the session's life: a second launch on it is refused.
    if (profileArgument) {
      const profile = profileArgument.slice(profileArgument.indexOf('=') + 1);
      if (existsSync(profile)) pending.push(lockProfile(profile));
    }
    cordwell = findCordwell(options.cordwell, env ?? process.env);
    executable = findBrowser(options.executable, env ?? process.env);
    // Checked before anything starts: such a launch could only fail.
    const asRoot = chromiumAsRootProblem(executable);
    if (asRoot) throw new CordwellError('chromium-as-root', null, { hint: asRoot });
    signal?.throwIfAborted();
    sweepAbandoned();
    if (!scratch) {
      scratch = await makeSessionScratch();
      const made = scratch.directory;
      pending.push(() => rmSync(made, { recursive: true, force: true }));
    }
    // The uploads read-only, the downloads writable: the transport puts there the files a
    // page is given and those the browser is told to save elsewhere.
    grants = [{ path: scratch.uploads, writable: false }, { path: scratch.downloads, writable: true },
      ...(options.grants ?? [])];
    // Cordwell starts its agents while the data pipe and the upstream are made here.
    const starting = startSession(cordwell, { startTimeoutMs, requestTimeoutMs, env, testSession });
    const opening = openDataPipe({ parentDirectory: scratch.directory });
    // The browser resolves nothing itself: the rules it is given are the upstream's to apply.
    const upstreamStarting = options.upstreamPort === undefined
      ? startSocksUpstream({ resolverRules: resolverRulesOf(args) }) : null;
    const [started, opened, upstream] = await Promise.allSettled([starting, opening, upstreamStarting]);
    if (opened.status === 'fulfilled') pending.push(() => opened.value.close());
    if (upstream.status === 'fulfilled' && upstream.value) {
      upstreamPort = upstream.value.port;
      pending.push(/** @type {() => Promise<void>} */ (upstream.value.close));
    }
    const failed = [started, opened, upstream].find((outcome) => outcome.status === 'rejected');
    if (failed) {
      if (started.status === 'fulfilled') await started.value.close();
      throw /** @type {PromiseRejectedResult} */ (failed).reason;
    }
    session = /** @type {PromiseFulfilledResult<import('./session.js').CordwellSession>} */ (started).value;
    dataPipe = /** @type {PromiseFulfilledResult<import('./data_pipe.js').DataPipe>} */ (opened).value;
  } catch (error) {
    await runCleanups(pending);
    if (signal?.aborted && !(error instanceof CordwellError)) {
      throw new CordwellError('aborted', 'launch', { cause: signal.reason });
    }
    throw error;
  }
  const cleanedUp = session.ended.then(() => runCleanups(pending));
  const abandon = () => { session.close(); };
  signal?.addEventListener('abort', abandon, { once: true });
  /** @type {import('./lease_keeper.js').LeaseKeeper | null} */
  let lease = null;
  try {
    signal?.throwIfAborted();
    const request = { signal };
    // Requests are pipelined: the lease's ticket follows "init" at once, the phase
    // follows "launch", each still answered in order and each answer checked.
    const initialized = session.init({ executable, upstreamPort, dataPipe, network: options.network }, request);
    lease = keepLease(session, { remainingMs: leaseMs });
    const relayPort = await initialized;
    if (confinement === 'namespaces') await requireNamespaces(session, cordwell, request);
    await lease.ready;
    const launching = session.launch(args, { cdpPipe: true, grants, environment, ...request });
    const running = session.phase('running', 1, 0, request);
    const [launched] = await Promise.all([launching, running]);
    debug('browser %d launched under session %d', launched.pid, session.pid);
    return new LaunchedBrowser(session, dataPipe, lease, launched, relayPort, cleanedUp, scratch, grants,
      environment ?? {});
  } catch (error) {
    lease?.stop();
    await session.close();
    await cleanedUp;
    if (signal?.aborted && !(error instanceof CordwellError && error.code === 'aborted')) {
      throw new CordwellError('aborted', 'launch', { cause: signal.reason });
    }
    throw error;
  } finally {
    signal?.removeEventListener('abort', abandon);
  }
}
