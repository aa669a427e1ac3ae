// A SOCKS5 upstream of the host's own on 127.0.0.1, for a session given no upstreamPort:
// the relay hands it the browser's connections while the gate is open, and it connects
// them from this process (127.0.0.1 included). The protocol is @mongodb-js/socksv5's,
// loaded only when such an upstream is wanted.
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { debug } from './debug.js';
import { packageRoot } from './package_root.js';
import { resolveByRules } from './resolver_rules.js';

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
export async function startSocksUpstream({ resolverRules = [] } = {}) {
  const socks = createRequire(join(packageRoot, 'package.json'))('@mongodb-js/socksv5');
  /** @type {Set<import('node:net').Socket>} */
  const carried = new Set();
  const server = resolverRules.length === 0 ? socks.createServer()
    : socks.createServer((/** @type {any} */ info, /** @type {() => void} */ accept, /** @type {() => void} */ deny) => {
      const target = resolveByRules(resolverRules, String(info.dstAddr), Number(info.dstPort));
      if (target === null) return deny();
      info.dstAddr = target.host;
      info.dstPort = target.port;
      accept();
    });
  server.useAuth(socks.auth.None());
  // Every connection the relay hands over, and the one it is connected to, end with the server.
  server._srv.on('connection', (/** @type {import('node:net').Socket} */ socket) => {
    carried.add(socket);
    socket.once('close', () => {
      carried.delete(socket);
      const destination = /** @type {any} */ (socket).dstSock;
      destination?.destroy();
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      server.off('error', reject);
      resolve(undefined);
    });
  });
  // A failed accept or a reset connection must never end the host.
  server.on('error', (/** @type {Error} */ error) => debug('SOCKS5 upstream: %s', error.message));
  const { port } = server.address();
  debug('SOCKS5 upstream listening on 127.0.0.1:%d', port);
  /** @type {Promise<void> | null} */
  let closing = null;
  return {
    port,
    close() {
      if (!closing) {
        closing = new Promise((resolve) => {
          server.close(() => resolve(undefined));
          for (const socket of carried) socket.destroy();
        });
      }
      return closing;
    },
  };
}
