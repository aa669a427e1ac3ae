import { randomBytes, timingSafeEqual } from 'node:crypto';
import { EventEmitter } from 'node:events';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { debug } from './debug.js';
import { makeOwnDirectory } from './scratch.js';

const TOKEN_BYTES = 32;
/** How long a connection may take to present the token. */
const TOKEN_TIMEOUT_MS = 10000;

/**
 * @typedef {object} DataPipeOptions
 * @property {string} [parentDirectory] where the private directory is made (default: the system's temporary directory)
 */

/**
 * @typedef {object} DataPipeEvents
 * @property {[]} connect the root agent connected and presented the token
 * @property {[chunk: Buffer]} data DevTools output of the browser
 * @property {[]} end the connection ended
 */

/**
 * The host's end of the data pipe: a listener at "<private directory>/cdp.sock" and a
 * fresh 32-byte token. It takes the first connection that presents the token as its
 * first 32 bytes (others are dropped), then stops listening and passes on what that
 * connection carries: the browser's DevTools output.
 *
 * Events (DataPipeEvents): "connect" (), "data" (chunk: Buffer), "end" ().
 * @extends {EventEmitter<DataPipeEvents>}
 */
export class DataPipe extends EventEmitter {
  /**
   * @param {string} directory
   * @param {import('node:net').Server} server
   */
  constructor(directory, server) {
    super();
    /** The private directory (mode 0700) that holds the listener. */
    this.directory = directory;
    /** The listener's path, sent as "dataPipeName". */
    this.path = join(directory, 'cdp.sock');
    /** @private */
    this.token = randomBytes(TOKEN_BYTES);
    /** The token, base64-encoded, sent as "dataPipeToken". */
    this.tokenBase64 = this.token.toString('base64');
    /** @private */
    this.server = server;
    /** @private @type {import('node:net').Socket | null} */
    this.connection = null;
    /** True once a connection presented the token. */
    this.connected = false;
    /** True once the authenticated connection has ended. */
    this.hasEnded = false;
    /** @private */
    this.closed = false;
    /** @private @type {Promise<void> | null} */
    this.closing = null;
    server.on('connection', (socket) => this.admit(socket));
  }

  /**
   * Checks the token of a new connection.
   * @private
   * @param {import('node:net').Socket} socket
   */
  admit(socket) {
    if (this.connected || this.closed) {
      socket.destroy();
      return;
    }
    socket.on('error', () => {});
    socket.setTimeout(TOKEN_TIMEOUT_MS, () => socket.destroy());
    /** @type {Buffer[]} */
    const received = [];
    let length = 0;
    /** @param {Buffer} chunk */
    const onData = (chunk) => {
      received.push(chunk);
      length += chunk.length;
      if (length < TOKEN_BYTES) return;
      socket.off('data', onData);
      socket.setTimeout(0);
      const bytes = Buffer.concat(received);
      if (this.connected || this.closed || !timingSafeEqual(bytes.subarray(0, TOKEN_BYTES), this.token)) {
        socket.destroy();
        return;
      }
      this.accept(socket, bytes.subarray(TOKEN_BYTES));
    };
    socket.on('data', onData);
  }

  /**
   * @private
   * @param {import('node:net').Socket} socket
   * @param {Buffer} rest bytes that came with the token
   */
  accept(socket, rest) {
    this.connected = true;
    this.connection = socket;
    // One connection is all the pipe ever takes.
    this.server.close();
    debug('data pipe %s: connected', this.path);
    this.emit('connect');
    if (rest.length) this.emit('data', rest);
    socket.on('data', (chunk) => this.emit('data', chunk));
    socket.once('close', () => {
      this.hasEnded = true;
      debug('data pipe %s: ended', this.path);
      this.emit('end');
    });
  }

  /**
   * Stops listening, ends the connection and removes the socket and the directory; every
   * call resolves once that is done.
   * @returns {Promise<void>}
   */
  close() {
    if (!this.closing) {
      this.closed = true;
      this.connection?.destroy();
      this.closing = new Promise((resolve) => this.server.close(() => resolve(undefined)))
        .then(() => rm(this.directory, { recursive: true, force: true }));
    }
    return this.closing;
  }
}

/**
 * Makes a private directory with a listener at ".../cdp.sock" and a fresh token.
 * @param {DataPipeOptions} [options]
 * @returns {Promise<DataPipe>}
 */
export async function openDataPipe({ parentDirectory } = {}) {
  // In a directory that is private and named after its host already, a short name keeps
  // the socket's path within the 103 bytes Cordwell takes for a path socket.
  const directory = parentDirectory === undefined ? await makeOwnDirectory('host', tmpdir())
    : await mkdtemp(join(parentDirectory, 'pipe-'));
  try {
    const server = createServer();
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(join(directory, 'cdp.sock'), () => {
        server.off('error', reject);
        resolve(undefined);
      });
    });
    return new DataPipe(directory, server);
  } catch (error) {
    await rm(directory, { recursive: true, force: true });
    throw error;
  }
}
