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
export function followDevtools(session: import("./session.js").CordwellSession, dataPipe: import("./data_pipe.js").DataPipe, onMessage: (message: Buffer) => void, onEnd: (reason: "data-pipe-ended" | "cdp-closed" | "session-ended") => void): () => void;
/**
 * Writes one DevTools message and its NUL to the browser, in chunks of at most 32768
 * bytes, all requested at once so that the chunks of two messages never interleave.
 * Rejects when a write fails, which leaves the stream unusable.
 * @param {import('./session.js').CordwellSession} session
 * @param {string} text
 * @returns {Promise<void>}
 */
export function writeDevtools(session: import("./session.js").CordwellSession, text: string): Promise<void>;
