#pragma once
// The loopback listener that the browser's proxy connections arrive on, and the thread
// that accepts them. Each accepted connection gets a relay thread of its own, which
// decides its admission (see proxy_relay.h).
#include <cstdint>

namespace cordwell {

class MacSession;

struct ProxyListener {
  int fd = -1;
  uint16_t port = 0;
};

// A blocking, close-on-exec IPv4 stream socket listening on 127.0.0.1 at a port the
// system picks: `socketFd` when given (a socket made in another network namespace, whose
// loopback it then listens on), else a new one. Fails with "listener", "listen" or
// "listener-port"; the socket is closed on failure.
ProxyListener openProxyListener(int socketFd = -1);

// Body of the proxy listener thread: accepts on `session.listenerFd` until an accept
// fails (the stop shuts the listener down). Closes nothing it does not hand over.
void acceptConnections(MacSession& session);

}  // namespace cordwell
