/**
 * A failure reported by Cordwell (a failure reply, a failure result line) or by this
 * library on its behalf. `code` is the machine-readable code ("MAC_GUARD_REJECTED",
 * "cdp-unavailable", "session-ended", ...); `detail` is the short hyphenated reason
 * that came with it, or null.
 */
export class CordwellError extends Error {
  /**
   * @param {string} code
   * @param {string | null} [detail]
   */
  constructor(code, detail = null) {
    super(detail ? `${code}: ${detail}` : code);
    this.name = 'CordwellError';
    /** @type {string} */
    this.code = code;
    /** @type {string | null} */
    this.detail = detail;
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
