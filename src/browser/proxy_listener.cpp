#include "browser/proxy_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "browser/proxy_relay.h"
#include "entry/failure.h"
#include "root/mac_session.h"

namespace cordwell {
namespace {

constexpr int kBacklog = 128;

}  // namespace

ProxyListener openProxyListener(int socketFd) {
  ProxyListener listener;
  listener.fd = socketFd >= 0 ? socketFd : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd < 0) fail("listener");
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.fd, kBacklog) != 0) {
    close(listener.fd);
    fail("listen");
  }
  socklen_t length = sizeof address;
  if (getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    close(listener.fd);
    fail("listener-port");
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

void acceptConnections(MacSession& session) {
  // Read once: the descriptor is set before this thread starts and never changes.
  int listenerFd = session.listenerFd;
  for (;;) {
    int browserFd = accept4(listenerFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (browserFd < 0) {
      if (errno == EINTR) continue;
      return;  // shut down by the stop; the session must not be touched any more
    }
    try {
      std::thread(relayConnection, std::ref(session), browserFd).detach();
    } catch (const std::system_error&) {
      // No thread for this connection: the browser sees a failed proxy connection,
      // and later connections may still get one.
      close(browserFd);
    }
  }
}

}  // namespace cordwell
