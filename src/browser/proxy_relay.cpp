#include "browser/proxy_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "browser/proxy_context.h"

namespace cordwell {
namespace {

using platform::Transfer;

constexpr auto kConnectLimit = std::chrono::milliseconds(10000);
constexpr uintptr_t kUpstreamSide = 1;

// The gate: checked at admission and on every turn. The caller holds stateMutex.
bool gateOpen(ProxyContext& session) {
  return session.networkAllowed && session.ownershipConfirmed && session.active();
}

// A relay forwards what it is given at once: delaying small writes is the browser's
// decision, made on its own socket.
void sendAtOnce(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// False when the connect failed at once; otherwise the connection is up or on its way.
bool startConnect(int fd, int port) {
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
         errno == EINPROGRESS;
}

bool connectSucceeded(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

uint64_t tokenOf(RelayedConnection& connection, bool upstream) {
  return reinterpret_cast<uintptr_t>(&connection) | (upstream ? kUpstreamSide : 0);
}

// Asks of each socket what the pipes allow: read a side only into an empty pipe, so at
// most one received batch is in flight per direction; write a side while its pipe holds
// bytes. Before the upstream connection is up, only its completion is waited for.
bool updateWatch(ProxyRelay& relay, RelayedConnection& connection) {
  bool browserAsks[2] = {!connection.connecting && connection.toUpstream.empty(),
                         !connection.toBrowser.empty()};
  bool upstreamAsks[2] = {!connection.connecting && connection.toBrowser.empty(),
                          connection.connecting || !connection.toUpstream.empty()};
  if (!std::equal(browserAsks, browserAsks + 2, connection.browserAsks)) {
    if (!platform::rewatch(relay.readiness, connection.browserFd, tokenOf(connection, false),
                           browserAsks[0], browserAsks[1])) {
      return false;
    }
    std::copy(browserAsks, browserAsks + 2, connection.browserAsks);
  }
  if (!std::equal(upstreamAsks, upstreamAsks + 2, connection.upstreamAsks)) {
    if (!platform::rewatch(relay.readiness, connection.upstreamFd, tokenOf(connection, true),
                           upstreamAsks[0], upstreamAsks[1])) {
      return false;
    }
    std::copy(upstreamAsks, upstreamAsks + 2, connection.upstreamAsks);
  }
  return true;
}

// The connections' descriptors leave `connections` (under the lock) before they are
// closed, so that "status" never counts, and revoke() never shuts down, a reused number.
void endConnections(ProxyRelay& relay, const std::vector<RelayedConnection*>& ending) {
  {
    std::lock_guard<std::mutex> lock(relay.session.stateMutex);
    std::vector<int>& listed = relay.session.connections;
    for (RelayedConnection* connection : ending) {
      std::erase(listed, connection->browserFd);
      std::erase(listed, connection->upstreamFd);
    }
  }
  for (RelayedConnection* connection : ending) {
    close(connection->upstreamFd);
    close(connection->browserFd);
    connection->toUpstream = platform::SplicePipe();
    connection->toBrowser = platform::SplicePipe();
    connection->ended = true;
    --relay.live;
  }
}

void endConnection(ProxyRelay& relay, RelayedConnection& connection) {
  endConnections(relay, {&connection});
}

// Receives from `from` into `pipe` when asked to and the pipe is empty, then passes
// the pipe on to `to` at once. False when the connection must end: there is no
// half-close, so either end of stream ends both sides.
bool forward(bool readable, int from, platform::SplicePipe& pipe, int to) {
  if (readable && pipe.empty()) {
    Transfer received = platform::fillFrom(pipe, from);
    if (received == Transfer::ended || received == Transfer::failed) return false;
  }
  return platform::drainTo(pipe, to) != Transfer::failed;
}

// One turn of a relaying connection, for the side that `ready` reports on. The caller
// holds stateMutex, so each turn receives and sends at most twice.
bool relayTurn(RelayedConnection& connection, const platform::Readiness& ready, bool upstream) {
  if (ready.broken) return false;
  int side = upstream ? connection.upstreamFd : connection.browserFd;
  int other = upstream ? connection.browserFd : connection.upstreamFd;
  platform::SplicePipe& incoming = upstream ? connection.toBrowser : connection.toUpstream;
  platform::SplicePipe& outgoing = upstream ? connection.toUpstream : connection.toBrowser;
  if (!forward(ready.readable, side, incoming, other)) return false;
  return !ready.writable || platform::drainTo(outgoing, side) != Transfer::failed;
}

}  // namespace

void admitConnection(ProxyRelay& relay, int browserFd) {
  auto connection = std::make_unique<RelayedConnection>();
  connection->browserFd = browserFd;
  connection->upstreamFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (connection->upstreamFd < 0 || !platform::openSplicePipe(connection->toUpstream) ||
      !platform::openSplicePipe(connection->toBrowser)) {
    if (connection->upstreamFd >= 0) close(connection->upstreamFd);
    close(browserFd);
    return;
  }
  bool admitted;
  {
    std::lock_guard<std::mutex> lock(relay.session.stateMutex);
    admitted = gateOpen(relay.session);
    if (admitted) {
      relay.session.connections.push_back(browserFd);
      relay.session.connections.push_back(connection->upstreamFd);
    }
  }
  if (!admitted) {
    // Upstream is never contacted.
    close(connection->upstreamFd);
    close(browserFd);
    return;
  }
  RelayedConnection& added = *connection;
  relay.connections.push_back(std::move(connection));
  ++relay.live;
  sendAtOnce(added.browserFd);
  sendAtOnce(added.upstreamFd);
  added.connectDeadline = std::chrono::steady_clock::now() + kConnectLimit;
  // `upstreamPort` is set by "init" before the relay thread starts.
  if (!startConnect(added.upstreamFd, relay.session.upstreamPort) ||
      !platform::watch(relay.readiness, added.browserFd, tokenOf(added, false), false, false) ||
      !platform::watch(relay.readiness, added.upstreamFd, tokenOf(added, true), false, true)) {
    endConnection(relay, added);
    return;
  }
  added.upstreamAsks[1] = true;
}

void serviceConnection(ProxyRelay& relay, const platform::Readiness& ready) {
  auto* connection = reinterpret_cast<RelayedConnection*>(ready.token & ~kUpstreamSide);
  bool upstream = (ready.token & kUpstreamSide) != 0;
  if (connection->ended) return;
  bool gate;
  bool keep = true;
  {
    std::lock_guard<std::mutex> lock(relay.session.stateMutex);
    gate = gateOpen(relay.session);
    if (gate) {
      if (connection->connecting) {
        // Only the upstream side is watched for anything but a break while connecting.
        if (ready.broken || !upstream || !connectSucceeded(connection->upstreamFd)) {
          keep = false;
        } else {
          connection->connecting = false;
        }
      } else {
        keep = relayTurn(*connection, ready, upstream);
      }
    }
  }
  if (!gate) {
    // The gate is the session's: once closed, it closes for every connection.
    endAllConnections(relay);
    return;
  }
  if (!keep || !updateWatch(relay, *connection)) endConnection(relay, *connection);
}

void checkConnections(ProxyRelay& relay) {
  if (relay.live == 0) return;
  bool gate;
  {
    std::lock_guard<std::mutex> lock(relay.session.stateMutex);
    gate = gateOpen(relay.session);
  }
  if (!gate) {
    endAllConnections(relay);
    return;
  }
  auto now = std::chrono::steady_clock::now();
  for (auto& connection : relay.connections) {
    if (!connection->ended && connection->connecting && now >= connection->connectDeadline) {
      endConnection(relay, *connection);
    }
  }
}

void endAllConnections(ProxyRelay& relay) {
  std::vector<RelayedConnection*> ending;
  for (auto& connection : relay.connections) {
    if (!connection->ended) ending.push_back(connection.get());
  }
  endConnections(relay, ending);
}

void sweepConnections(ProxyRelay& relay) {
  std::erase_if(relay.connections, [](const auto& connection) { return connection->ended; });
}

}  // namespace cordwell
