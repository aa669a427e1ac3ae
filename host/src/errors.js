/**
 * Every code a CordwellError may carry. From Cordwell itself: "MAC_GUARD_REJECTED" (a
 * command failed; `detail` says why), "MAC_NATIVE_SESSION_FAILED" (the session could not
 * start) and "cdp-unavailable" (a "cdp-write" found no browser pipe). From this library:
 * "session-start" (Cordwell could not be run or did not become ready), "session-ended"
 * (the session is over), "request-too-long" and "cdp-chunk" (refused before sending, as
 * they would end the session), "cdp-closed" (the DevTools stream has ended), "timeout"
 * and "aborted" (a request given up on; Cordwell may still carry it out),
 * "chromium-as-root" (Chromium refuses to run as root with its sandbox on) and
 * "transport-busy" (a launched browser has one open transport at a time), "invalid-option"
 * (a launch option that could only fail, refused before anything starts),
 * "cordwell-not-found" and "browser-not-found" (no usable binary where it was looked for),
 * "confinement" (namespaces were required and the kernel refused them), "no-display" (a
 * headful browser without an X11 display), "peer-missing" (Puppeteer or Playwright not
 * installed), "browser-exited" (the browser ended while it started) and "wrong-transport" (a
 * transport handed to the other library).
 * @typedef {'MAC_GUARD_REJECTED' | 'MAC_NATIVE_SESSION_FAILED' | 'cdp-unavailable' | 'session-start'
 *   | 'session-ended' | 'request-too-long' | 'cdp-chunk' | 'cdp-closed' | 'timeout' | 'aborted'
 *   | 'chromium-as-root' | 'transport-busy' | 'invalid-option' | 'cordwell-not-found'
 *   | 'browser-not-found' | 'confinement' | 'no-display' | 'peer-missing' | 'browser-exited' | 'wrong-transport'} CordwellErrorCode
 */

/**
 * A failure reported by Cordwell (a failure reply, a failure result line) or by this
 * library on its behalf. `code` is the machine-readable code; `detail` is the short
 * hyphenated reason that came with it, or null; `hint`, when this library can tell more
 * (what is missing and how to fix it), is also at the end of the message.
 */
export class CordwellError extends Error {
  /**
   * @param {CordwellErrorCode} code
   * @param {string | null} [detail]
   * @param {{ hint?: string | null, cause?: unknown }} [options]
   */
  constructor(code, detail = null, { hint = null, cause } = {}) {
    const base = detail ? `${code}: ${detail}` : code;
    super(hint ? `${base}: ${hint}` : base, cause === undefined ? undefined : { cause });
    this.name = 'CordwellError';
    /** @type {CordwellErrorCode} */
    this.code = code;
    /** @type {string | null} */
    this.detail = detail;
    /** @type {string | null} */
    this.hint = hint;
  }
}

/**
 * A DevTools command answered with an error object by the browser.
 */
export class CdpError extends Error {
  /**
   * @param {string} method
   * @param {number} code
   * @param {string} message
   */
  constructor(method, code, message) {
    super(`${method}: ${message} (${code})`);
    this.name = 'CdpError';
    /** @type {string} */
    this.method = method;
    /** @type {number} */
    this.code = code;
  }
}
