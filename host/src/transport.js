import { debug } from './debug.js';
import { followDevtools, writeDevtools } from './devtools_stream.js';
import { CordwellError } from './errors.js';
import { createFileHandover } from './file_handover.js';

/**
 * Ids of the transport's own DevTools commands, far above any a client counts up to:
 * their answers are never passed on.
 */
const OWN_IDS_FROM = 2147480000;
let nextOwnId = OWN_IDS_FROM;
const ANSWER_ID = /^\s*\{\s*"id"\s*:\s*(\d+)/;

/**
 * Why a transport closed: its own `close()`, the data pipe's end, the browser's DevTools
 * output ending ("cdp-closed"), the session's end, a DevTools write that failed, a client
 * that threw on a message ("client-error") or sent the other kind of message
 * ("wrong-client": Puppeteer given the objects transport, or Playwright the text one).
 * @typedef {'closed' | 'data-pipe-ended' | 'cdp-closed' | 'session-ended' | 'write-failed'
 *   | 'client-error' | 'wrong-client'} TransportCloseReason
 */

/**
 * @typedef {object} TransportOptions
 * @property {boolean} [objects] carry parsed objects (Playwright's connectOverCDP) instead
 *   of JSON text (Puppeteer's connect)
 * @property {import('./file_handover.js').HandoverFiles} [files] the session's uploads and
 *   downloads: the files given to file inputs are copied there, and downloads to a directory
 *   the browser was not granted are saved there first (set by a launched browser's transport())
 */

/**
 * A browser context with a proxy of its own is refused when it is made (Puppeteer's
 * createBrowserContext({ proxyServer }), Playwright's newContext({ proxy })): the browser
 * reaches the network only through Cordwell's gated relay, which a context's proxy would
 * bypass, and through the relay the proxy could not be reached. The answer says so.
 * @param {string} text
 * @returns {Promise<{ answer: object }> | null}
 */
function refusedContextProxy(text) {
  if (!text.includes('"Target.createBrowserContext"') || !text.includes('"proxyServer"')) return null;
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return null;
  }
  if (message.method !== 'Target.createBrowserContext' || !message.params?.proxyServer) return null;
  return Promise.resolve({
    answer: {
      id: message.id,
      ...(message.sessionId === undefined ? {} : { sessionId: message.sessionId }),
      error: {
        code: -32000,
        message: 'cordwell-host refuses a browser context with a proxy of its own: the browser reaches the network ' +
          'only through Cordwell\'s gated relay; leave the context\'s proxy out and give the launch a SOCKS5 ' +
          'upstream on 127.0.0.1 (upstreamPort) instead',
      },
    },
  });
}

/**
 * The browser's DevTools connection in the shape that Puppeteer (`connect({ transport })`,
 * messages as JSON text) and Playwright (`chromium.connectOverCDP(transport)`, messages
 * as objects) take: `send(message)`, `onmessage`, `onclose` and `close()`. Messages go
 * out through "cdp-write" requests, NUL-terminated and cut into chunks; messages from
 * the browser come from the data pipe.
 *
 * It closes, calling `onclose` once, when the data pipe ends, on "cdp-closed", when the
 * session ends, when a DevTools write fails and on `close()`. A message sent to a closed
 * transport is dropped; nothing is ever thrown into the caller's event loop. Each message
 * from the browser is handed on in a later turn of the event loop, in order, as the
 * libraries' own pipe transports do; what was received before the stream ended is handed
 * on before `onclose`.
 * @template {string | object} M string for Puppeteer, object for Playwright
 */
export class CdpTransport {
  /**
   * @param {import('./session.js').CordwellSession} session a session launched with cdpPipe
   * @param {import('./data_pipe.js').DataPipe} dataPipe the pipe given to "init"
   * @param {TransportOptions} [options]
   */
  constructor(session, dataPipe, { objects = false, files } = {}) {
    /** Called with each message from the browser. @type {((message: M) => void) | undefined} */
    this.onmessage = undefined;
    /** Called once when the transport closes, with a TransportCloseReason. @type {((reason?: string) => void) | undefined} */
    this.onclose = undefined;
    /** True once closed. */
    this.isClosed = false;
    /** @private */
    this.session = session;
    /** @private */
    this.objects = objects;
    /** @private */
    this.stopFollowing = () => {};
    /** @private @type {Set<string>} the browser-level sessions the client attached to */
    this.attached = new Set();
    /** @private */
    this.handover = files ? createFileHandover(files) : null;
    /** @private @type {Buffer[]} messages from the browser not yet handed on */
    this.inbox = [];
    /** @private true while a message waits for its step, holding back those after it */
    this.handing = false;
    /** @private @type {TransportCloseReason | null} the end that comes once the inbox is handed on */
    this.ending = null;
    /** @private messages to the browser that wait for an earlier one's files */
    this.outgoing = Promise.resolve();
    /** @private */
    this.waiting = 0;
    if (session.hasEnded || dataPipe.hasEnded) {
      // The handlers are set after construction: they hear of it on the next turn.
      this.isClosed = true;
      const reason = session.hasEnded ? 'session-ended' : 'data-pipe-ended';
      setImmediate(() => this.onclose?.(reason));
      return;
    }
    this.stopFollowing = followDevtools(session, dataPipe, (record) => this.deliver(record),
      (reason) => this.shut(reason));
    debug('transport opened (%s)', objects ? 'objects' : 'text');
  }

  /**
   * Sends one DevTools message: JSON text, or an object when made with `objects: true`.
   * Dropped when the transport is closed or the message cannot be serialised.
   * @param {M} message
   */
  send(message) {
    if (this.objects !== (typeof message === 'object' && message !== null)) {
      // The other library's transport: its first message fails at once, saying which to use.
      this.shut('wrong-client');
      throw new CordwellError('wrong-transport', this.objects ? 'objects' : 'text', {
        hint: this.objects
          ? 'this transport carries objects, for Playwright\'s connectOverCDP: give Puppeteer\'s connect() ' +
            'browser.transport() (JSON text), or use puppeteer.launch() of cordwell-host'
          : 'this transport carries JSON text, for Puppeteer\'s connect(): give Playwright\'s connectOverCDP() ' +
            'browser.transport({ objects: true }), or use chromium.launch() of cordwell-host',
      });
    }
    if (this.isClosed) return;
    let text;
    try {
      text = typeof message === 'string' ? message : JSON.stringify(message);
    } catch (error) {
      debug('transport: dropped a message that is no JSON: %s', /** @type {Error} */ (error).message);
      return;
    }
    if (typeof text !== 'string') return;
    const rewriting = refusedContextProxy(text) ?? this.handover?.outgoing(text) ?? null;
    if (rewriting === null && this.waiting === 0) {
      this.write(text);
      return;
    }
    // Messages keep their order behind one whose files are being handed over.
    this.waiting++;
    const ready = rewriting ?? Promise.resolve({ text });
    this.outgoing = this.outgoing.then(() => ready).then((step) => {
      this.waiting--;
      if ('text' in step) {
        this.write(step.text);
      } else {
        this.inbox.push(Buffer.from(JSON.stringify(step.answer)));
        this.handOnLater();
      }
    });
  }

  /**
   * @private
   * @param {string} text
   */
  write(text) {
    if (this.isClosed) return;
    // A failed write leaves the stream unusable: the transport closes.
    writeDevtools(this.session, text).catch((error) => {
      debug('transport: a DevTools write failed: %s', error.message);
      this.shut('write-failed');
    });
  }

  /** Closes the transport; the session and the browser go on. */
  close() {
    this.shut('closed');
  }

  /**
   * @private
   * @param {TransportCloseReason} reason
   */
  shut(reason) {
    if (this.isClosed) return;
    this.isClosed = true;
    this.stopFollowing();
    if (reason === 'closed') this.release();
    const ended = reason === 'data-pipe-ended' || reason === 'cdp-closed' || reason === 'session-ended';
    if (ended && (this.inbox.length > 0 || this.handing)) {
      // What the browser said last (the answer to "Browser.close", say) still reaches the client.
      this.ending = reason;
      return;
    }
    this.inbox.length = 0;
    debug('transport closed: %s', reason);
    this.onclose?.(reason);
  }

  /**
   * Plans one message's handing on for a later turn: each message gets its turn as it
   * comes, as in the libraries' own pipe transports.
   * @private
   */
  handOnLater() {
    setImmediate(() => this.handOnNext());
  }

  /**
   * Hands the first waiting message on; one that waits for a step (a download moved into
   * place) holds back those after it until the step is done.
   * @private
   */
  handOnNext() {
    if (this.handing) return;
    const record = this.inbox.shift();
    if (record !== undefined && (!this.isClosed || this.ending)) {
      const text = record.toString('utf8');
      const step = this.handover?.incoming(text) ?? null;
      if (step?.ready) {
        this.handing = true;
        step.ready.then(() => {
          this.handing = false;
          if (!step.drop && (!this.isClosed || this.ending)) this.handOn(text);
          for (let count = this.inbox.length; count > 0; count--) this.handOnLater();
          this.endIfHandedOn();
        });
        return;
      }
      if (!step?.drop) this.handOn(text);
    }
    this.endIfHandedOn();
  }

  /**
   * Calls onclose for an end that waited for the messages before it.
   * @private
   */
  endIfHandedOn() {
    if (!this.ending || this.handing || this.inbox.length > 0) return;
    const reason = this.ending;
    this.ending = null;
    debug('transport closed: %s', reason);
    this.onclose?.(reason);
  }

  /**
   * The DevTools connection is one client for the browser, whichever transport carries
   * it: a client that goes leaves its targets detached and auto-attach off, so that the
   * next one is told of every target, the existing pages included.
   * @private
   */
  release() {
    if (this.session.hasEnded) return;
    const own = (/** @type {string} */ method, /** @type {object} */ params) =>
      writeDevtools(this.session, JSON.stringify({ id: nextOwnId++, method, params })).catch(() => {});
    if (nextOwnId > 2147483000) nextOwnId = OWN_IDS_FROM;
    own('Target.setAutoAttach', { autoAttach: false, waitForDebuggerOnStart: false, flatten: true });
    own('Target.setDiscoverTargets', { discover: false });
    for (const sessionId of this.attached) own('Target.detachFromTarget', { sessionId });
    debug('transport: released %d target sessions', this.attached.size);
    this.attached.clear();
  }

  /**
   * Follows which targets the client is attached to at the browser's level.
   * @private
   * @param {string} text
   */
  track(text) {
    if (!text.includes('"Target.attachedToTarget"') && !text.includes('"Target.detachedFromTarget"')) return;
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message.sessionId !== undefined || typeof message.params?.sessionId !== 'string') return;
    if (message.method === 'Target.attachedToTarget') this.attached.add(message.params.sessionId);
    else if (message.method === 'Target.detachedFromTarget') this.attached.delete(message.params.sessionId);
  }

  /**
   * @private
   * @param {Buffer} record
   */
  deliver(record) {
    if (this.isClosed) return;
    this.inbox.push(record);
    this.handOnLater();
  }

  /**
   * @private
   * @param {string} text
   */
  handOn(text) {
    const answer = ANSWER_ID.exec(text.slice(0, 40));
    if (answer && Number(answer[1]) >= OWN_IDS_FROM) return;
    this.track(text);
    if (!this.objects) {
      this.pass(text);
      return;
    }
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      debug('transport: dropped a DevTools message that is no JSON');
      return;
    }
    this.pass(message);
  }

  /**
   * Hands a message to the client; what the client throws ends the transport, never the
   * process (it would be thrown from the data pipe's event).
   * @private
   * @param {any} message
   */
  pass(message) {
    try {
      this.onmessage?.(message);
    } catch (error) {
      debug('transport: the client failed on a message: %s', /** @type {Error} */ (error).message);
      this.shut('client-error');
    }
  }
}

/**
 * A transport for Puppeteer (JSON text) or, with `objects: true`, for Playwright's
 * connectOverCDP (objects), over a session launched with `cdpPipe` and its data pipe.
 * @overload
 * @param {import('./session.js').CordwellSession} session
 * @param {import('./data_pipe.js').DataPipe} dataPipe
 * @param {{ objects: true }} options
 * @returns {CdpTransport<object>}
 */
/**
 * @overload
 * @param {import('./session.js').CordwellSession} session
 * @param {import('./data_pipe.js').DataPipe} dataPipe
 * @param {{ objects?: false }} [options]
 * @returns {CdpTransport<string>}
 */
/**
 * @param {import('./session.js').CordwellSession} session
 * @param {import('./data_pipe.js').DataPipe} dataPipe
 * @param {TransportOptions} [options]
 * @returns {CdpTransport<any>}
 */
export function createTransport(session, dataPipe, options) {
  return new CdpTransport(session, dataPipe, options);
}
