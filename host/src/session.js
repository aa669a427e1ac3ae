import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { CordwellError } from './errors.js';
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
export class CordwellSession extends EventEmitter {
  /**
   * @param {import('node:child_process').ChildProcessByStdio<import('node:stream').Writable, import('node:stream').Readable, null>} child
   * @param {ReadyMessage} ready
   * @param {Promise<SessionEnd>} ended
   */
  constructor(child, ready, ended) {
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
    /** @private */
    this.nextId = 0;
    /** @private @type {Map<string, { resolve: (value: any) => void, reject: (error: Error) => void }>} */
    this.pending = new Map();
    ended.then((end) => {
      this.hasEnded = true;
      const error = new CordwellError('session-ended', this.stopped?.reason ?? null);
      for (const waiter of this.pending.values()) waiter.reject(error);
      this.pending.clear();
      this.emit('end', end);
    });
  }

  /**
   * Sends one request and resolves with its result object, or rejects with a
   * CordwellError carrying the reply's "code" and "detail".
   * @param {string} command
   * @param {Record<string, unknown>} [args]
   * @returns {Promise<any>}
   */
  request(command, args = {}) {
    if (this.hasEnded || !this.child.stdin.writable) {
      return Promise.reject(new CordwellError('session-ended', this.stopped?.reason ?? null));
    }
    const id = String(++this.nextId);
    const text = JSON.stringify({ ...args, id, command });
    // A longer line would end the whole session with a protocol failure.
    if (Buffer.byteLength(text) > MAX_LINE_BYTES) {
      return Promise.reject(new CordwellError('request-too-long', null));
    }
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(text + '\n');
    });
  }

  /**
   * Binds the session to a browser, an upstream proxy and the data pipe.
   * @param {InitOptions} options
   * @returns {Promise<number>} the loopback proxy listener's port
   */
  async init({ executable, upstreamPort, dataPipe }) {
    this.ended.then(() => dataPipe.close());
    const result = await this.request('init', {
      executable,
      upstreamPort,
      dataPipeName: dataPipe.path,
      dataPipeToken: dataPipe.tokenBase64,
    });
    return result.port;
  }

  /** @returns {Promise<string>} a one-time lease ticket */
  async ticket() {
    return (await this.request('ticket')).ticket;
  }

  /**
   * @param {string} ticket
   * @param {number} sequence the same positive number for every grant of the session
   * @param {number} remainingMs 1 to 300000; the deadline is 1000 ms shorter, counted from the ticket
   * @returns {Promise<number>} the lease's remaining time
   */
  async grant(ticket, sequence, remainingMs) {
    return (await this.request('grant', { ticket, sequence, remainingMs })).remainingMs;
  }

  /**
   * Opens or closes the browser's network access.
   * @param {boolean} enabled
   * @returns {Promise<boolean>} whether the network is now open
   */
  async network(enabled) {
    return (await this.request('network', { enabled })).networkEnabled;
  }

  /**
   * Reports progress; (stage, units) must never go back.
   * @param {Phase} phase
   * @param {number} stage
   * @param {number} units
   * @returns {Promise<string>}
   */
  async phase(phase, stage, units) {
    return (await this.request('phase', { phase, stage, units })).phase;
  }

  /**
   * Starts the browser.
   * @param {string[]} args extra browser arguments
   * @param {{ cdpPipe?: boolean }} [options]
   * @returns {Promise<LaunchedProcess>}
   */
  async launch(args, { cdpPipe = false } = {}) {
    const result = await this.request('launch', { arguments: args, cdpPipe });
    return { pid: result.pid, startTicks: result.startTicks, imagePath: result.imagePath };
  }

  /** @returns {Promise<SessionStatus>} */
  status() {
    return this.request('status');
  }

  /**
   * Asks the root agent to stop the session; the "stopped" event comes before the reply.
   * @returns {Promise<void>}
   */
  async stop() {
    await this.request('stop');
  }

  /**
   * Writes one chunk of DevTools input to the browser.
   * @param {Uint8Array} chunk at most 32768 bytes
   * @returns {Promise<number>} bytes written
   */
  async cdpWrite(chunk) {
    // A larger chunk would end the whole session with a protocol failure.
    if (chunk.length > MAX_CDP_CHUNK_BYTES) throw new CordwellError('cdp-chunk', null);
    const data = Buffer.from(chunk.buffer, chunk.byteOffset, chunk.length).toString('base64');
    return (await this.request('cdp-write', { data })).written;
  }

  /**
   * Ends the session the ordinary way, by closing the child's standard input.
   * @returns {Promise<SessionEnd>}
   */
  close() {
    this.child.stdin.end();
    return this.ended;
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
      else waiter.reject(new CordwellError(String(message.code), message.detail ?? null));
    } else if (message.type === 'stalled') {
      this.emit('stalled', message.phase);
    } else if (message.type === 'stopped') {
      this.stopped = { reason: message.reason, processesStopped: message.processesStopped === true };
      this.emit('stopped', this.stopped);
    } else if (message.type === 'cdp-closed') {
      this.emit('cdp-closed');
    } else {
      this.emit('unexpected-line', line);
    }
  }
}

/**
 * Starts a client session: spawns Cordwell with this process's pid (or
 * "--test-session") and resolves once its "ready" line arrives. Rejects with a
 * CordwellError when the session cannot start ("MAC_NATIVE_SESSION_FAILED", or
 * "session-start" when Cordwell exited, could not be run or did not become ready).
 * @param {string} binary absolute path of the Cordwell executable
 * @param {StartOptions} [options]
 * @returns {Promise<CordwellSession>}
 */
export function startSession(binary, { testSession = false, startTimeoutMs = 30000, env } = {}) {
  const args = testSession ? ['--test-session'] : [String(process.pid)];
  const child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'ignore'], env: env ?? process.env });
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
      if (!session) {
        refuse(failure ?? new CordwellError('session-start', `exit-${end.status ?? end.signal}`));
      }
    });

    const splitter = new RecordSplitter(0x0a, (record) => {
      const line = record.toString('utf8');
      if (session) {
        session.handleLine(line);
        return;
      }
      /** @type {any} */
      let message = null;
      try {
        message = JSON.parse(line);
      } catch {}
      if (message && message.type === 'ready') {
        clearTimeout(timer);
        session = new CordwellSession(child, message, ended);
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
