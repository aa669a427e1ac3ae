// Chromium's --host-resolver-rules for a browser that resolves nothing itself: behind
// Cordwell the browser hands every host name to the SOCKS5 upstream, so the built-in
// upstream applies the rules where Chromium would have. Understood as Chromium reads
// them: rules separated by commas, "MAP <pattern> <replacement>" (the replacement a host,
// optionally with ":port", or "~NOTFOUND" to fail the name) and "EXCLUDE <pattern>" (the
// name is left alone); a pattern matches the whole host name, "*" standing for any run of
// characters, letters compared without case; the first rule that matches decides.

const SWITCH = '--host-resolver-rules=';

/**
 * @typedef {object} ResolverRule
 * @property {'map' | 'exclude'} kind
 * @property {RegExp} pattern
 * @property {string} [host] the replacement; "" for ~NOTFOUND
 * @property {number} [port]
 */

/**
 * The rules of the last --host-resolver-rules in `args`; an empty list without one.
 * @param {readonly string[]} args
 * @returns {ResolverRule[]}
 */
export function resolverRulesOf(args) {
  const given = [...args].reverse().find((argument) => argument.startsWith(SWITCH));
  if (given === undefined) return [];
  /** @type {ResolverRule[]} */
  const rules = [];
  for (const text of given.slice(SWITCH.length).split(',')) {
    const [verb, pattern, replacement] = text.trim().split(/\s+/);
    if (!verb || !pattern) continue;
    const matcher = new RegExp(`^${pattern.split('*').map((part) => part.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('.*')}$`, 'i');
    if (verb.toUpperCase() === 'EXCLUDE') {
      rules.push({ kind: 'exclude', pattern: matcher });
    } else if (verb.toUpperCase() === 'MAP' && replacement) {
      if (replacement === '~NOTFOUND') {
        rules.push({ kind: 'map', pattern: matcher, host: '' });
        continue;
      }
      const bracketed = /^\[([^\]]+)\](?::(\d+))?$/.exec(replacement);
      const plain = /^([^:]+)(?::(\d+))?$/.exec(replacement);
      const found = bracketed ?? plain;
      if (!found) continue;
      rules.push({ kind: 'map', pattern: matcher, host: found[1], port: found[2] ? Number(found[2]) : undefined });
    }
  }
  return rules;
}

/**
 * Where a connection to `host`:`port` goes under `rules`; null for a name the rules fail.
 * @param {readonly ResolverRule[]} rules
 * @param {string} host
 * @param {number} port
 * @returns {{ host: string, port: number } | null}
 */
export function resolveByRules(rules, host, port) {
  for (const rule of rules) {
    if (!rule.pattern.test(host)) continue;
    if (rule.kind === 'exclude') break;
    if (rule.host === '') return null;
    return { host: /** @type {string} */ (rule.host), port: rule.port ?? port };
  }
  return { host, port };
}
