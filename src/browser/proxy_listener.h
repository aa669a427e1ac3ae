#pragma once
// The loopback listener that the browser's proxy connections arrive on, and the thread
// that accepts them and relays every admitted one (see proxy_relay.h).
#include <cstdint>

namespace cordwell {

struct ProxyContext;

struct ProxyListener {
  int fd = -1;
  uint16_t port = 0;
};

// A blocking, close-on-exec IPv4 stream socket listening on 127.0.0.1 at a port the
// system picks: `socketFd` when given (a socket made in another network namespace, whose
// loopback it then listens on), else a new one. Fails with "listener", "listen" or
// "listener-port"; the socket is closed on failure.
ProxyListener openProxyListener(int socketFd = -1);

// Body of the proxy relay thread: accepts on `session.listenerFd` and relays every
// admitted connection, until the listener is shut down (the stop does it) and the last
// connection has ended. A shortage of descriptors or memory only pauses accepting.
// Refused at once: connections past kRelayConnectionLimit and, unless the browser has a
// network namespace of its own, connections made by another user. Closes nothing it
// does not own; the listener stays open.
void acceptConnections(ProxyContext& session);

}  // namespace cordwell
