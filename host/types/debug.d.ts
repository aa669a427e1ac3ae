/**
 * Logs one control line sent (`direction` ">") or received ("<"), secrets masked.
 * @param {'>' | '<'} direction
 * @param {string} line
 */
export function debugLine(direction: ">" | "<", line: string): void;
/**
 * The library's debug output: NODE_DEBUG=cordwell shows every line sent to and read
 * from Cordwell and every change of state on standard error; otherwise nothing.
 */
export const debug: import("util").DebugLogger;
