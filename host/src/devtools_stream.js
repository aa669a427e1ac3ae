import { RecordSplitter } from './line_splitter.js';
import { MAX_CDP_CHUNK_BYTES } from './session.js';

/**
 * Follows a launched browser's DevTools output on the data pipe: each NUL-terminated
 * message goes to `onMessage`, and `onEnd` is called once when the stream ends (the data
 * pipe ends, "cdp-closed" comes, or the session ends). Returns the function that stops
 * following.
 * @param {import('./session.js').CordwellSession} session
 * @param {import('./data_pipe.js').DataPipe} dataPipe
 * @param {(message: Buffer) => void} onMessage
 * @param {(reason: 'data-pipe-ended' | 'cdp-closed' | 'session-ended') => void} onEnd
 * @returns {() => void}
 */
export function followDevtools(session, dataPipe, onMessage, onEnd) {
  const splitter = new RecordSplitter(0x00, onMessage);
  const onData = (/** @type {Buffer} */ chunk) => splitter.push(chunk);
  const onPipeEnd = () => end('data-pipe-ended');
  const onCdpClosed = () => end('cdp-closed');
  const onSessionEnd = () => end('session-ended');
  const stop = () => {
    dataPipe.off('data', onData);
    dataPipe.off('end', onPipeEnd);
    session.off('cdp-closed', onCdpClosed);
    session.off('end', onSessionEnd);
  };
  /** @param {'data-pipe-ended' | 'cdp-closed' | 'session-ended'} reason */
  const end = (reason) => {
    stop();
    onEnd(reason);
  };
  dataPipe.on('data', onData);
  dataPipe.once('end', onPipeEnd);
  session.once('cdp-closed', onCdpClosed);
  session.once('end', onSessionEnd);
  return stop;
}

/**
 * Writes one DevTools message and its NUL to the browser, in chunks of at most 32768
 * bytes, all requested at once so that the chunks of two messages never interleave.
 * Rejects when a write fails, which leaves the stream unusable.
 * @param {import('./session.js').CordwellSession} session
 * @param {string} text
 * @returns {Promise<void>}
 */
export async function writeDevtools(session, text) {
  const bytes = Buffer.from(text + '\0', 'utf8');
  const writes = [];
  for (let offset = 0; offset < bytes.length; offset += MAX_CDP_CHUNK_BYTES) {
    writes.push(session.cdpWrite(bytes.subarray(offset, offset + MAX_CDP_CHUNK_BYTES), { timeoutMs: 0 }));
  }
  await Promise.all(writes);
}
