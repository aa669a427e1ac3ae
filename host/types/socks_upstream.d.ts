/**
 * @typedef {object} SocksUpstream
 * @property {number} port its port on 127.0.0.1
 * @property {() => Promise<void>} close stops listening and cuts every connection it carries
 */
/**
 * Starts a SOCKS5 server (CONNECT, no authentication) on 127.0.0.1, on a free port. With
 * `resolverRules` (resolver_rules.js) each destination goes where the rules send it, and
 * a name they fail is refused.
 * @param {{ resolverRules?: import('./resolver_rules.js').ResolverRule[] }} [options]
 * @returns {Promise<SocksUpstream>}
 */
export function startSocksUpstream({ resolverRules }?: {
    resolverRules?: import("./resolver_rules.js").ResolverRule[];
} | undefined): Promise<SocksUpstream>;
export type SocksUpstream = {
    /**
     * its port on 127.0.0.1
     */
    port: number;
    /**
     * stops listening and cuts every connection it carries
     */
    close: () => Promise<void>;
};
