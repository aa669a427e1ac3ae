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
#include "browser/socks_request.h"

namespace cordwell {
namespace {

using platform::Transfer;

constexpr auto kConnectLimit = std::chrono::milliseconds(10000);
constexpr uintptr_t kUpstreamSide = 1;
// The greeting and the request at their longest, and room for bytes the browser sends
// after them without waiting for the answer: all that is ever read before upstream is
// contacted.
constexpr size_t kOpeningLimit = kSocksGreetingLimit + kSocksRequestLimit + 512;
constexpr char kNoAuthentication[] = {'\x05', '\0'};
constexpr char kNoAcceptableMethod[] = {'\x05', '\xff'};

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
  if (connection.screening) return true;  // the browser side stays readable, upstream unwatched
  // Nothing more is read from the browser until its request went upstream, which waits
  // for the upstream's answer to the greeting: bytes sent ahead of it would otherwise be
  // read by upstream as the request.
  bool browserAsks[2] = {!connection.connecting && connection.upstreamAnswerLeft == 0 &&
                             connection.toUpstream.empty(),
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

// A short answer on a socket that has sent nothing yet: it goes out whole or not at all.
bool sendWhole(int fd, std::string_view bytes) {
  ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(bytes.size());
}

// Drops the upstream's answer to the greeting, which must accept no authentication.
bool skipUpstreamAnswer(RelayedConnection& connection) {
  char answer[2];
  ssize_t got = recv(connection.upstreamFd, answer, connection.upstreamAnswerLeft, 0);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (got == 0) return false;
  for (ssize_t i = 0; i < got; ++i) {
    size_t at = 2 - connection.upstreamAnswerLeft + static_cast<size_t>(i);
    if (answer[i] != kNoAuthentication[at]) return false;
  }
  connection.upstreamAnswerLeft -= static_cast<size_t>(got);
  if (connection.upstreamAnswerLeft > 0) return true;
  // The request and whatever followed it, unchanged.
  if (!sendWhole(connection.upstreamFd, connection.opening)) return false;
  connection.opening.clear();
  connection.opening.shrink_to_fit();
  return true;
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
  if (upstream && connection.upstreamAnswerLeft > 0) {
    if (ready.readable && !skipUpstreamAnswer(connection)) return false;
    return !ready.writable || platform::drainTo(outgoing, side) != Transfer::failed;
  }
  if (!forward(ready.readable, side, incoming, other)) return false;
  return !ready.writable || platform::drainTo(outgoing, side) != Transfer::failed;
}


// What a screening turn decided.
enum class Screening { waiting, refused, allowed };

// Reads what the browser sent of its greeting and request, answers the greeting, and
// judges the request by the current policy. The caller holds stateMutex.
Screening screenTurn(ProxyRelay& relay, RelayedConnection& connection,
                     const platform::Readiness& ready) {
  if (ready.broken) return Screening::refused;
  if (!ready.readable) return Screening::waiting;
  char received[kOpeningLimit];
  size_t room = kOpeningLimit - connection.opening.size();
  if (room == 0) return Screening::refused;
  ssize_t got = recv(connection.browserFd, received, room, 0);
  if (got < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Screening::waiting
                                                                     : Screening::refused;
  }
  if (got == 0) return Screening::refused;
  connection.opening.append(received, static_cast<size_t>(got));
  std::string_view opening = connection.opening;
  if (connection.greetingLength == 0) {
    SocksGreeting greeting;
    SocksParse parsed = parseSocksGreeting(opening, greeting);
    if (parsed == SocksParse::malformed) return Screening::refused;
    if (parsed == SocksParse::incomplete) return Screening::waiting;
    if (!greeting.offersNoAuthentication) {
      sendWhole(connection.browserFd, {kNoAcceptableMethod, 2});
      return Screening::refused;
    }
    if (!sendWhole(connection.browserFd, {kNoAuthentication, 2})) return Screening::refused;
    connection.greetingLength = greeting.length;
  }
  SocksRequest request;
  SocksParse parsed = parseSocksRequest(opening.substr(connection.greetingLength), request);
  if (parsed == SocksParse::malformed) return Screening::refused;
  if (parsed == SocksParse::incomplete) {
    return connection.opening.size() < kOpeningLimit ? Screening::waiting : Screening::refused;
  }
  if (request.command != 1) {
    sendWhole(connection.browserFd, socksRefusal(kSocksCommandUnsupported));
    return Screening::refused;
  }
  if (request.addressType != 1 && request.addressType != 3 && request.addressType != 4) {
    sendWhole(connection.browserFd, socksRefusal(kSocksAddressUnsupported));
    return Screening::refused;
  }
  std::optional<Destination> destination =
      request.addressType == 3 ? destinationFromName(request.host, request.port)
                               : std::optional<Destination>(request.destination);
  std::string host = request.addressType == 3 ? request.host : destinationHost(*destination);
  Verdict verdict;
  if (!destination) {
    verdict = {false, "name", ""};
  } else if (relay.session.policy) {
    verdict = judge(*relay.session.policy, *destination);
  }
  if (!verdict.allowed) {
    noteRefusal(relay.session.refusals, host, request.port, verdict);
    sendWhole(connection.browserFd, socksRefusal(kSocksRefusedByRuleset));
    return Screening::refused;
  }
  connection.destination = std::move(destination);
  connection.reportedHost = std::move(host);
  return Screening::allowed;
}

// Contacts upstream for a connection whose destination was allowed.
bool startUpstream(ProxyRelay& relay, RelayedConnection& connection) {
  connection.screening = false;
  connection.connectDeadline = std::chrono::steady_clock::now() + kConnectLimit;
  if (!startConnect(connection.upstreamFd, relay.session.upstreamPort) ||
      !platform::rewatch(relay.readiness, connection.browserFd, tokenOf(connection, false), false,
                         false) ||
      !platform::watch(relay.readiness, connection.upstreamFd, tokenOf(connection, true), false,
                       true)) {
    return false;
  }
  connection.upstreamAsks[1] = true;
  return true;
}

// Once upstream is up: the browser's greeting is passed on as it came. The rest of what
// the browser sent waits for the upstream's answer, as a SOCKS5 client waits: a proxy
// may read its client one message at a time.
bool passGreeting(RelayedConnection& connection) {
  if (connection.opening.empty()) return true;
  if (!sendWhole(connection.upstreamFd,
                 std::string_view(connection.opening).substr(0, connection.greetingLength))) {
    return false;
  }
  connection.opening.erase(0, connection.greetingLength);
  connection.upstreamAnswerLeft = 2;
  return true;
}

// The open connections that a policy just set refuses: those to a destination it does
// not allow, and those admitted without a policy, whose destination was never read.
// Connections still screening are judged by it when their request is complete. The
// caller holds stateMutex.
std::vector<RelayedConnection*> refusedByNewPolicy(ProxyRelay& relay) {
  std::vector<RelayedConnection*> refused;
  const std::shared_ptr<const DestinationPolicy>& policy = relay.session.policy;
  if (!policy) return refused;
  for (auto& connection : relay.connections) {
    if (connection->ended || connection->screening) continue;
    if (!connection->destination) {
      refused.push_back(connection.get());
      continue;
    }
    Verdict verdict = judge(*policy, *connection->destination);
    if (!verdict.allowed) {
      noteRefusal(relay.session.refusals, connection->reportedHost,
                  connection->destination->port, verdict);
      refused.push_back(connection.get());
    }
  }
  return refused;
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
    connection->screening = relay.session.policy != nullptr;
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
  if (added.screening) {
    // The same limit bounds a browser that never completes its request.
    if (!platform::watch(relay.readiness, added.browserFd, tokenOf(added, false), true, false)) {
      endConnection(relay, added);
    }
    return;
  }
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
  std::vector<RelayedConnection*> refused;
  bool cut = false;
  {
    std::lock_guard<std::mutex> lock(relay.session.stateMutex);
    gate = gateOpen(relay.session);
    // A new policy holds from the reply to its command on: no byte moves on a connection
    // it refuses, not even before the next periodic turn.
    if (gate && relay.policyVersion != relay.session.policyVersion) {
      relay.policyVersion = relay.session.policyVersion;
      refused = refusedByNewPolicy(relay);
      cut = std::find(refused.begin(), refused.end(), connection) != refused.end();
    }
    if (gate && !cut) {
      if (connection->screening) {
        Screening screened = screenTurn(relay, *connection, ready);
        keep = screened != Screening::refused &&
               (screened == Screening::waiting || startUpstream(relay, *connection));
      } else if (connection->connecting) {
        // Only the upstream side is watched for anything but a break while connecting.
        if (ready.broken || !upstream || !connectSucceeded(connection->upstreamFd) ||
            !passGreeting(*connection)) {
          keep = false;
        } else {
          connection->connecting = false;
        }
      } else {
        keep = relayTurn(*connection, ready, upstream);
      }
    }
  }
  if (!refused.empty()) endConnections(relay, refused);
  if (cut) return;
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
  std::vector<RelayedConnection*> refused;
  {
    std::lock_guard<std::mutex> lock(relay.session.stateMutex);
    gate = gateOpen(relay.session);
    if (gate && relay.policyVersion != relay.session.policyVersion) {
      relay.policyVersion = relay.session.policyVersion;
      refused = refusedByNewPolicy(relay);
    }
  }
  if (!gate) {
    endAllConnections(relay);
    return;
  }
  if (!refused.empty()) endConnections(relay, refused);
  auto now = std::chrono::steady_clock::now();
  for (auto& connection : relay.connections) {
    if (!connection->ended && (connection->connecting || connection->screening) &&
        now >= connection->connectDeadline) {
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
