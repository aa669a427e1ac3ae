/**
 * @typedef {object} SocksUpstream
 * @property {number} port its port on 127.0.0.1
 * @property {() => Promise<void>} close stops listening and cuts every connection it carries
 */
/**
 * Starts a SOCKS5 server (CONNECT, no authentication) on 127.0.0.1, on a free port.
 * @returns {Promise<SocksUpstream>}
 */
export function startSocksUpstream(): Promise<SocksUpstream>;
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
