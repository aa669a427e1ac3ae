import { debuglog } from 'node:util';

/**
 * The library's debug output: NODE_DEBUG=cordwell shows every line sent to and read
 * from Cordwell and every change of state on standard error; otherwise nothing.
 */
export const debug = debuglog('cordwell');

/** Longer lines (DevTools chunks, big status objects) are shown cut, with their length. */
const SHOWN_CHARACTERS = 1000;
/** The data pipe's token and lease tickets prove who may connect or grant: never shown. */
const SECRET_VALUES = /"(dataPipeToken|ticket)":"(?:[^"\\]|\\.)*"/g;

/**
 * Logs one control line sent (`direction` ">") or received ("<"), secrets masked.
 * @param {'>' | '<'} direction
 * @param {string} line
 */
export function debugLine(direction, line) {
  if (!debug.enabled) return;
  const masked = line.replace(SECRET_VALUES, '"$1":"(hidden)"');
  const shown = masked.length > SHOWN_CHARACTERS
    ? `${masked.slice(0, SHOWN_CHARACTERS)}... (${Buffer.byteLength(line)} bytes)` : masked;
  debug('%s %s', direction, shown);
}
