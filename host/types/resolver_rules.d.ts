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
export function resolverRulesOf(args: readonly string[]): ResolverRule[];
/**
 * Where a connection to `host`:`port` goes under `rules`; null for a name the rules fail.
 * @param {readonly ResolverRule[]} rules
 * @param {string} host
 * @param {number} port
 * @returns {{ host: string, port: number } | null}
 */
export function resolveByRules(rules: readonly ResolverRule[], host: string, port: number): {
    host: string;
    port: number;
} | null;
export type ResolverRule = {
    kind: "map" | "exclude";
    pattern: RegExp;
    /**
     * the replacement; "" for ~NOTFOUND
     */
    host?: string | undefined;
    port?: number | undefined;
};
