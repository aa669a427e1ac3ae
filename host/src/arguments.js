// Browser arguments that Cordwell refuses at "launch" ("unsafe-argument"), checked here
// first so that the error can name the argument and say what to do instead. The two lists
// are Cordwell's own (src/browser/argument_vetting.cpp): test/arguments.test.js fails on any
// difference.

/** Switches refused by their beginning. */
const REFUSED_PREFIXES = ['proxy-', 'no-sandbox', 'remote-debugging-'];

/** Switches refused by their whole name. */
const REFUSED_NAMES = new Set([
  'no-proxy-server', 'disable-setuid-sandbox', 'disable-namespace-sandbox', 'disable-seccomp-filter-sandbox',
  'no-zygote', 'no-zygote-sandbox', 'disable-gpu-sandbox', 'gpu-sandbox-allow-sysv-shm', 'in-process-gpu',
  'single-process', 'allow-sandbox-debugging', 'service-sandbox-type', 'browser-subprocess-path',
  'renderer-cmd-prefix', 'utility-cmd-prefix', 'zygote-cmd-prefix', 'gpu-launcher', 'ppapi-plugin-launcher',
  'nacl-loader-cmd-prefix', 'nacl-gdb',
]);

/**
 * The switch's name as Cordwell compares it: one or two dashes off, any case, no value.
 * @param {string} argument
 * @returns {string | null} null when the argument is no switch
 */
function switchName(argument) {
  const match = /^--?([^=]*)/.exec(argument);
  return match ? match[1].toLowerCase() : null;
}

/**
 * Why Cordwell refuses a browser argument, or null when it takes it.
 * @param {string} argument
 * @returns {string | null}
 */
export function refusal(argument) {
  if (argument === '--') return 'a bare "--" would hide the arguments after it from Cordwell\'s checks';
  const name = switchName(argument);
  if (name === null) return null;
  if (name.startsWith('proxy-') || name === 'no-proxy-server') {
    return 'Cordwell sets the browser\'s proxy itself (its gated relay): drop it, and give a SOCKS5 upstream ' +
      'as upstreamPort instead, or none for the built-in one';
  }
  if (name.startsWith('remote-debugging-')) {
    return 'Cordwell gives the browser its DevTools connection itself (a pipe, never a port): drop it';
  }
  if (REFUSED_PREFIXES.some((prefix) => name.startsWith(prefix)) || REFUSED_NAMES.has(name)) {
    return 'it would weaken or bypass the browser\'s sandbox or process model, which Cordwell keeps: drop it ' +
      '(run the host as an ordinary user, not root, and Chromium needs no such switch)';
  }
  return null;
}

/**
 * The first argument Cordwell would refuse, with the reason.
 * @param {readonly string[]} args
 * @returns {{ argument: string, reason: string } | null}
 */
export function firstRefused(args) {
  for (const argument of args) {
    const reason = typeof argument === 'string' ? refusal(argument) : null;
    if (reason) return { argument, reason };
  }
  return null;
}

/**
 * The switch names of arguments, for comparing a default with a user's own switch.
 * @param {string} argument
 * @returns {string | null}
 */
export function nameOf(argument) {
  return switchName(argument);
}
