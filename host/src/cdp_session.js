import { EventEmitter } from 'node:events';
import { answerWithin } from './deadline.js';
import { followDevtools, writeDevtools } from './devtools_stream.js';
import { CdpError, CordwellError } from './errors.js';

/**
 * @typedef {object} CdpSendOptions
 * @property {string} [sessionId] target session for flattened sessions
 * @property {number} [timeoutMs] how long to wait for the answer (0 or Infinity: no limit)
 * @property {AbortSignal} [signal] gives up waiting when aborted
 */

const NOT_A_TRANSPORT = 'a CdpSession is not a transport: give Puppeteer or Playwright ' +
  'createTransport(session, dataPipe) or the launched browser\'s transport()';

/**
 * A DevTools session over the browser's pipes: commands go out as NUL-terminated JSON
 * through "cdp-write" requests (a message longer than 32768 bytes in several chunks),
 * and responses and events come back on the data pipe. Responses are matched to
 * commands by id; events are emitted under their method name with (params, sessionId).
 *
 * Events: any DevTools event method, e.g. "Page.loadEventFired"; "close" ().
 *
 * It is no transport for Puppeteer or Playwright: give them `createTransport(session,
 * dataPipe)` or a launched browser's `transport()`. Its `onmessage` has a type no
 * transport accepts, and setting it throws a TypeError that says so.
 */
export class CdpSession extends EventEmitter {
  /**
   * @param {import('./session.js').CordwellSession} session a session launched with cdpPipe
   * @param {import('./data_pipe.js').DataPipe} dataPipe the pipe given to "init"
   */
  constructor(session, dataPipe) {
    super();
    /** @private */
    this.session = session;
    /** @private */
    this.nextId = 0;
    /** @private @type {Map<number, { method: string, resolve: (value: any) => void, reject: (error: Error) => void }>} */
    this.pending = new Map();
    /** True once the DevTools stream has ended. */
    this.isClosed = false;
    /** @private */
    this.stopFollowing = followDevtools(session, dataPipe, (record) => this.handleMessage(record), () => this.close());
  }

  /**
   * Not a transport: a DevTools library that takes this object for one fails here, at
   * once and with a clear message, instead of sending its messages as method names.
   * @returns {null}
   */
  get onmessage() {
    return null;
  }

  /** @param {unknown} _handler */
  set onmessage(_handler) {
    throw new TypeError(NOT_A_TRANSPORT);
  }

  /**
   * Sends one DevTools command and resolves with its result. The third argument is the
   * target session (flattened sessions), or options with `sessionId`, `timeoutMs`
   * (default: the session's `requestTimeoutMs`) and `signal`.
   * @param {string} method
   * @param {Record<string, unknown>} [params]
   * @param {string | CdpSendOptions} [target]
   * @returns {Promise<any>}
   */
  send(method, params = {}, target) {
    if (typeof method !== 'string' || method.startsWith('{')) throw new TypeError(NOT_A_TRANSPORT);
    const { sessionId, timeoutMs = this.session.requestTimeoutMs, signal } =
      typeof target === 'string' ? { sessionId: target } : (target ?? {});
    if (this.isClosed) return Promise.reject(new CordwellError('cdp-closed', null));
    const id = ++this.nextId;
    /** @type {Record<string, unknown>} */
    const message = { id, method, params };
    if (sessionId !== undefined) message.sessionId = sessionId;
    return answerWithin(method, timeoutMs, signal, (resolve, reject) => {
      this.pending.set(id, { method, resolve, reject });
      writeDevtools(this.session, JSON.stringify(message)).catch((error) => {
        const waiter = this.pending.get(id);
        if (waiter) {
          this.pending.delete(id);
          waiter.reject(error);
        }
      });
    }, () => this.pending.delete(id));
  }

  /**
   * Ends the DevTools session on this side: pending commands are rejected.
   */
  close() {
    if (this.isClosed) return;
    this.isClosed = true;
    this.stopFollowing();
    const error = new CordwellError('cdp-closed', null);
    for (const waiter of this.pending.values()) waiter.reject(error);
    this.pending.clear();
    this.emit('close');
  }

  /**
   * @private
   * @param {Buffer} record
   */
  handleMessage(record) {
    /** @type {any} */
    let message;
    try {
      message = JSON.parse(record.toString('utf8'));
    } catch {
      return;
    }
    if (message === null || typeof message !== 'object') return;
    if (typeof message.id === 'number') {
      const waiter = this.pending.get(message.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      if (message.error) {
        waiter.reject(new CdpError(waiter.method, Number(message.error.code), String(message.error.message)));
      } else {
        waiter.resolve(message.result ?? {});
      }
    } else if (typeof message.method === 'string') {
      this.emit(message.method, message.params ?? {}, message.sessionId);
    }
  }
}
