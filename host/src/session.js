import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { debug, debugLine } from './debug.js';
import { answerWithin, DEFAULT_REQUEST_TIMEOUT_MS } from './deadline.js';
import { CordwellError } from './errors.js';
import { firstRefused } from './arguments.js';
import { spawnOwnershipProblem } from './discover.js';
import { cannotLaunchProblem, cgroupProblem, chromiumAsRootProblem, executablePathProblem } from './explain.js';
import { RecordSplitter } from './line_splitter.js';

/** The longest request line the root agent accepts, newline excluded. */
export const MAX_LINE_BYTES = 131072;
/** The largest chunk that one "cdp-write" request may carry. */
export const MAX_CDP_CHUNK_BYTES = 32768;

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
export class CordwellSession extends EventEmitter {
  /**
   * @param {import('node:child_process').ChildProcessByStdio<import('node:stream').Writable, import('node:stream').Readable, null>} child
   * @param {ReadyMessage} ready
   * @param {Promise<SessionEnd>} ended
   * @param {number} [requestTimeoutMs]
   */
  constructor(child, ready, ended, requestTimeoutMs = DEFAULT_REQUEST_TIMEOUT_MS) {
    super();
    /** @private */
    this.child = child;
    /** The pid of the Cordwell child (the client session). */
    this.pid = /** @type {number} */ (child.pid);
    /** The root agent's pid. */
    this.nativePid = ready.nativePid;
    /** The watch agent's pid. */
    this.watchPid = ready.watchPid;
    /** The message protocol the root agent speaks. */
    this.protocol = ready.protocol;
    /** @type {StoppedEvent | null} the "stopped" event, once seen */
    this.stopped = null;
    /** True once the Cordwell child has exited and its output is read. */
    this.hasEnded = false;
    /** Settles when the Cordwell child has exited; never rejects. */
    this.ended = ended;
    /** How long a request waits for its answer unless given its own timeout (0: no limit). */
    this.requestTimeoutMs = requestTimeoutMs;
    /** @private @type {string | null} the browser executable given to "init" */
    this.executable = null;
    /** @private set once a grant was accepted */
    this.granted = false;
    /** @private set once a launch was accepted */
    this.launched = false;
    /** @private */
    this.nextId = 0;
    /** @private @type {Map<string, { resolve: (value: any) => void, reject: (error: Error) => void }>} */
    this.pending = new Map();
    ended.then((end) => {
      debug('session %d ended: status %s, signal %s', this.pid, end.status, end.signal);
      this.hasEnded = true;
      const error = new CordwellError('session-ended', this.stopped?.reason ?? null);
      for (const waiter of this.pending.values()) waiter.reject(error);
      this.pending.clear();
      this.emit('end', end);
    });
  }

  /**
   * Sends one request and resolves with its result object, or rejects with a
   * CordwellError carrying the reply's "code" and "detail" ("timeout" or "aborted" when
   * the wait was given up: the request may still be carried out).
   * @param {string} command
   * @param {Record<string, unknown>} [args]
   * @param {RequestOptions} [options]
   * @returns {Promise<any>}
   */
  request(command, args = {}, { timeoutMs = this.requestTimeoutMs, signal } = {}) {
    if (this.hasEnded || !this.child.stdin.writable) {
      return Promise.reject(new CordwellError('session-ended', this.stopped?.reason ?? null));
    }
    const id = String(++this.nextId);
    const text = JSON.stringify({ ...args, id, command });
    // A longer line would end the whole session with a protocol failure.
    if (Buffer.byteLength(text) > MAX_LINE_BYTES) {
      return Promise.reject(new CordwellError('request-too-long', null));
    }
    return answerWithin(command, timeoutMs, signal, (resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      debugLine('>', text);
      this.child.stdin.write(text + '\n');
    }, () => this.pending.delete(id));
  }

  /**
   * Binds the session to a browser, an upstream proxy and the data pipe.
   * @param {InitOptions} init
   * @param {RequestOptions} [options]
   * @returns {Promise<number>} the loopback proxy listener's port
   */
  async init({ executable, upstreamPort, dataPipe, network }, options) {
    this.ended.then(() => dataPipe.close());
    try {
      const result = await this.request('init', {
        executable,
        upstreamPort,
        dataPipeName: dataPipe.path,
        dataPipeToken: dataPipe.tokenBase64,
        ...(network === undefined ? {} : { network }),
      }, options);
      this.executable = executable;
      return result.port;
    } catch (error) {
      if (error instanceof CordwellError && error.detail === 'executable') {
        const hint = executablePathProblem(executable, 'browser executable');
        if (hint) throw new CordwellError(error.code, error.detail, { hint });
      }
      throw error;
    }
  }

  /**
   * @param {RequestOptions} [options]
   * @returns {Promise<string>} a one-time lease ticket
   */
  async ticket(options) {
    return (await this.request('ticket', {}, options)).ticket;
  }

  /**
   * @param {string} ticket
   * @param {number} sequence the same positive number for every grant of the session
   * @param {number} remainingMs 1 to 300000; the deadline is 1000 ms shorter, counted from the ticket
   * @param {RequestOptions} [options]
   * @returns {Promise<number>} the lease's remaining time
   */
  async grant(ticket, sequence, remainingMs, options) {
    const result = await this.request('grant', { ticket, sequence, remainingMs }, options);
    this.granted = true;
    return result.remainingMs;
  }

  /**
   * Opens or closes the browser's network access.
   * @param {boolean} enabled
   * @param {RequestOptions} [options]
   * @returns {Promise<boolean>} whether the network is now open
   */
  async network(enabled, options) {
    return (await this.request('network', { enabled }, options)).networkEnabled;
  }

  /**
   * Replaces the destination policy; open connections it refuses are cut.
   * @param {NetworkPolicy | null} policy null for none: every destination, as without one
   * @param {RequestOptions} [options]
   * @returns {Promise<number>} the number of rules now in force
   */
  async setNetworkPolicy(policy, options) {
    return (await this.request('network-policy', { policy: policy ?? null }, options)).rules;
  }

  /**
   * Reports progress; (stage, units) must never go back.
   * @param {Phase} phase
   * @param {number} stage
   * @param {number} units
   * @param {RequestOptions} [options]
   * @returns {Promise<string>}
   */
  async phase(phase, stage, units, options) {
    return (await this.request('phase', { phase, stage, units }, options)).phase;
  }

  /**
   * Starts the browser. Refused at once, before anything is sent, for a browser of the
   * Chromium family while this process runs as root ("chromium-as-root").
   * @param {string[]} args extra browser arguments
   * @param {{ cdpPipe?: boolean, grants?: import('./launch.js').Grant[], environment?: Record<string, string> } & RequestOptions} [options]
   *   grants: the host's paths in the browser's view; environment: variables added to the browser's own
   * @returns {Promise<LaunchedProcess>}
   */
  async launch(args, { cdpPipe = false, grants, environment, ...options } = {}) {
    const asRoot = this.executable === null ? null : chromiumAsRootProblem(this.executable);
    if (asRoot) throw new CordwellError('chromium-as-root', null, { hint: asRoot });
    try {
      const result = await this.request('launch', {
        arguments: args, cdpPipe, ...(grants ? { grants } : {}), ...(environment ? { environment } : {}),
      }, options);
      this.launched = true;
      return { pid: result.pid, startTicks: result.startTicks, imagePath: result.imagePath };
    } catch (error) {
      if (error instanceof CordwellError && error.detail === 'cannot-launch') {
        const hint = cannotLaunchProblem({ granted: this.granted, launched: this.launched });
        throw new CordwellError(error.code, error.detail, { hint });
      }
      if (error instanceof CordwellError && error.detail === 'unsafe-argument') {
        const refused = firstRefused(args);
        if (refused) {
          const hint = `Cordwell refuses the browser argument ${JSON.stringify(refused.argument)}: ${refused.reason}`;
          throw new CordwellError(error.code, error.detail, { hint });
        }
      }
      if (error instanceof CordwellError && error.detail === 'spawn-ownership' && this.executable) {
        throw new CordwellError(error.code, error.detail, { hint: spawnOwnershipProblem(this.executable) });
      }
      throw error;
    }
  }

  /**
   * @param {RequestOptions} [options]
   * @returns {Promise<SessionStatus>}
   */
  status(options) {
    return this.request('status', {}, options);
  }

  /**
   * Asks the root agent to stop the session; the "stopped" event (reason "requested")
   * comes before the reply.
   * @param {RequestOptions} [options]
   * @returns {Promise<void>}
   */
  async stop(options) {
    await this.request('stop', {}, options);
  }

  /**
   * Writes one chunk of DevTools input to the browser.
   * @param {Uint8Array} chunk at most 32768 bytes
   * @param {RequestOptions} [options]
   * @returns {Promise<number>} bytes written
   */
  async cdpWrite(chunk, options) {
    // A larger chunk would end the whole session with a protocol failure.
    if (chunk.length > MAX_CDP_CHUNK_BYTES) throw new CordwellError('cdp-chunk', null);
    const data = Buffer.from(chunk.buffer, chunk.byteOffset, chunk.length).toString('base64');
    return (await this.request('cdp-write', { data }, options)).written;
  }

  /**
   * Ends the session the ordinary way, by closing the child's standard input. The
   * session then reports "stopped" with the reason "guardian-exited".
   * @returns {Promise<SessionEnd>}
   */
  close() {
    debug('session %d: closing', this.pid);
    this.child.stdin.end();
    return this.ended;
  }

  /**
   * `await using` ends the session at the end of the block, as `close()` does.
   * @returns {Promise<void>}
   */
  async [Symbol.asyncDispose]() {
    await this.close();
  }

  /**
   * Sends a signal to the Cordwell child (SIGKILL by default).
   * @param {NodeJS.Signals} [signal]
   * @returns {Promise<SessionEnd>}
   */
  kill(signal = 'SIGKILL') {
    if (!this.hasEnded) this.child.kill(signal);
    return this.ended;
  }

  /**
   * Handles one line of the child's standard output after "ready".
   * @internal
   * @param {string} line
   */
  handleLine(line) {
    debugLine('<', line);
    /** @type {any} */
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      this.emit('unexpected-line', line);
      return;
    }
    if (message === null || typeof message !== 'object') {
      this.emit('unexpected-line', line);
    } else if (typeof message.id === 'string' && this.pending.has(message.id)) {
      const waiter = /** @type {{ resolve: (value: any) => void, reject: (error: Error) => void }} */ (
        this.pending.get(message.id));
      this.pending.delete(message.id);
      if (message.ok === true) waiter.resolve(message.result ?? {});
      else waiter.reject(new CordwellError(/** @type {any} */ (String(message.code)), message.detail ?? null));
    } else if (typeof message.id === 'string' && Number(message.id) <= this.nextId) {
      // The answer to a request given up on (timed out or aborted).
    } else if (message.type === 'stalled') {
      debug('session %d stalled in phase %s', this.pid, message.phase);
      this.emit('stalled', message.phase);
    } else if (message.type === 'stopped') {
      this.stopped = { reason: message.reason, processesStopped: message.processesStopped === true };
      debug('session %d stopped: %s', this.pid, message.reason);
      this.emit('stopped', this.stopped);
    } else if (message.type === 'cdp-closed') {
      debug('session %d: the DevTools output ended', this.pid);
      this.emit('cdp-closed');
    } else if (message.type === 'network-refused') {
      debug('session %d refused %s port %d', this.pid, message.host, message.port);
      this.emit('network-refused', {
        host: String(message.host),
        port: Number(message.port),
        list: message.list,
        rule: message.rule ?? null,
        unreported: Number(message.unreported ?? 0),
      });
    } else {
      this.emit('unexpected-line', line);
    }
  }
}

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
export function startSession(binary, {
  testSession = false, startTimeoutMs = 30000, requestTimeoutMs = DEFAULT_REQUEST_TIMEOUT_MS, env,
} = {}) {
  const pathProblem = executablePathProblem(binary, 'Cordwell binary');
  if (pathProblem) {
    return Promise.reject(new CordwellError('session-start', 'binary', { hint: pathProblem }));
  }
  const args = testSession ? ['--test-session'] : [String(process.pid)];
  const child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'ignore'], env: env ?? process.env });
  debug('starting %s %s (pid %d)', binary, args[0], child.pid);
  // A Cordwell that has gone away makes writes fail; the end promise reports it.
  child.stdin.on('error', () => {});

  /** @type {StoppedEvent | null} */
  let stoppedBeforeEnd = null;
  /** @type {CordwellSession | null} */
  let session = null;
  const ended = new Promise((resolve) => {
    child.once('close', (status, signal) => {
      resolve({ status, signal, stopped: session ? session.stopped : stoppedBeforeEnd });
    });
  });

  return new Promise((resolve, reject) => {
    /** @type {CordwellError | null} the failure line, reported once the child has torn down */
    let failure = null;
    /** @param {CordwellError} error */
    const refuse = (error) => {
      clearTimeout(timer);
      debug('session %d did not start: %s', child.pid, error.message);
      reject(error);
    };
    // Only a child that never became ready within the time is killed; every other
    // failure lets Cordwell finish its own tear-down first.
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      refuse(new CordwellError('session-start', 'ready-timeout'));
    }, startTimeoutMs);
    child.once('error', (error) => refuse(new CordwellError('session-start', error.message)));
    ended.then((end) => {
      if (session) return;
      const error = failure ?? new CordwellError('session-start', `exit-${end.status ?? end.signal}`);
      const hint = cgroupProblem();
      refuse(hint ? new CordwellError(error.code, error.detail, { hint }) : error);
    });

    const splitter = new RecordSplitter(0x0a, (record) => {
      const line = record.toString('utf8');
      if (session) {
        session.handleLine(line);
        return;
      }
      debugLine('<', line);
      /** @type {any} */
      let message = null;
      try {
        message = JSON.parse(line);
      } catch {}
      if (message && message.type === 'ready') {
        clearTimeout(timer);
        session = new CordwellSession(child, message, ended, requestTimeoutMs);
        debug('session %d ready: root agent %d, watch agent %d', child.pid, message.nativePid, message.watchPid);
        resolve(session);
      } else if (message && message.ok === false && typeof message.code === 'string') {
        failure = new CordwellError(message.code, null);
      } else if (message && message.type === 'stopped') {
        stoppedBeforeEnd = { reason: message.reason, processesStopped: message.processesStopped === true };
      }
    });
    child.stdout.on('data', (chunk) => splitter.push(chunk));
  });
}
