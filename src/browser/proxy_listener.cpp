#include "browser/proxy_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/failure.h"
#include "browser/proxy_context.h"
#include "browser/proxy_relay.h"
#include "platform/io/loopback_peer_owner.h"

namespace cordwell {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kBacklog = 128;
constexpr uint64_t kListenerToken = 0;
// The gate is checked at least this often while connections are open.
constexpr milliseconds kTurn{50};
// Accepts taken in a row before open connections get their turn again.
constexpr int kAcceptBurst = 16;
constexpr milliseconds kFirstBackoff{1};
constexpr milliseconds kLastBackoff{100};
constexpr int kReadyBatch = 64;
// After traffic the relay polls for this long before it sleeps. Waking a sleeping thread
// on another processor costs more than the relay's own work where idle processors halt
// (as a virtual machine's do), and a reply or the next message of a conversation usually
// comes within this window. Polling yields to any other runnable work, and stops when
// the connections fall quiet.
constexpr std::chrono::microseconds kPollAfterTraffic{100};

// A shortage that passes (descriptors, memory), or a connection that failed before it
// could be accepted: accepting goes on after a pause. Anything else means the listener
// is gone.
bool passingFailure(int error) {
  switch (error) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    case ECONNABORTED: case EPERM: case EPROTO:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Unless the browser's network is a namespace of its own, anyone on this machine can
// reach the loopback listener: only this user's sockets are served, and a connection
// whose owner cannot be told is refused.
bool fromThisUser(platform::SocketDiagnostics& diagnostics, int fd) {
  if (diagnostics.fd < 0 && !platform::openSocketDiagnostics(diagnostics)) return false;
  uid_t owner;
  return platform::loopbackPeerOwner(diagnostics, fd, owner) && owner == geteuid();
}

// Waits up to `limit` for the stop, which shuts the listener down.
bool stoppedWithin(int listenerFd, milliseconds limit) {
  struct pollfd listener = {listenerFd, 0, 0};  // a hang-up is reported unasked
  return poll(&listener, 1, static_cast<int>(limit.count())) != 0;
}

int msUntil(Clock::time_point when) {
  auto left = std::chrono::ceil<milliseconds>(when - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

struct Listening {
  int fd = -1;
  bool checkOwner = true;
  platform::SocketDiagnostics diagnostics;
  bool open = true;
  bool paused = false;
  Clock::time_point resumeAt;
  milliseconds backoff = kFirstBackoff;
};

void pause(ProxyRelay& relay, Listening& listening) {
  listening.paused = true;
  listening.resumeAt = Clock::now() + listening.backoff;
  listening.backoff = std::min(listening.backoff * 2, kLastBackoff);
  // Asking for nothing still reports the hang-up of a stop.
  platform::rewatch(relay.readiness, listening.fd, kListenerToken, false, false);
}

void resumeIfDue(ProxyRelay& relay, Listening& listening) {
  if (!listening.open || !listening.paused || Clock::now() < listening.resumeAt) return;
  listening.paused = false;
  platform::rewatch(relay.readiness, listening.fd, kListenerToken, true, false);
}

void acceptReady(ProxyRelay& relay, Listening& listening, bool broken) {
  if (broken) {
    // Shut down by the stop. With descriptors exhausted an accept would still fail with
    // EMFILE, so the hang-up itself ends accepting.
    platform::unwatch(relay.readiness, listening.fd);
    listening.open = false;
    return;
  }
  for (int taken = 0; taken < kAcceptBurst; ++taken) {
    int fd = accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (passingFailure(errno)) return pause(relay, listening);
      platform::unwatch(relay.readiness, listening.fd);
      listening.open = false;
      return;
    }
    listening.backoff = kFirstBackoff;
    if (relay.live >= kRelayConnectionLimit ||
        (listening.checkOwner && !fromThisUser(listening.diagnostics, fd))) {
      close(fd);
      continue;
    }
    admitConnection(relay, fd);
  }
}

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

void acceptConnections(ProxyContext& session) {
  // Set by "init" before this thread starts, never changed afterwards.
  Listening listening;
  listening.fd = session.listenerFd;
  listening.checkOwner = !session.browserNetworkIsolated;
  if (listening.checkOwner) platform::openSocketDiagnostics(listening.diagnostics);
  ProxyRelay relay(session);
  // Accepting never blocks: the readiness set says when a connection waits.
  int flags = fcntl(listening.fd, F_GETFL);
  if (flags < 0 || fcntl(listening.fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  // The set needs a descriptor too: while there is none, wait as for a failed accept.
  while (!platform::openReadinessSet(relay.readiness) ||
         !platform::watch(relay.readiness, listening.fd, kListenerToken, true, false)) {
    if (!passingFailure(errno) || stoppedWithin(listening.fd, listening.backoff)) return;
    listening.backoff = std::min(listening.backoff * 2, kLastBackoff);
  }
  platform::Readiness ready[kReadyBatch];
  Clock::time_point nextCheck = Clock::now() + kTurn;
  Clock::time_point pollUntil;
  while (listening.open || relay.live > 0) {
    // Without open connections nothing needs a periodic turn: the wait is only for a
    // connection, a paused listener, or the stop.
    int timeoutMs = -1;
    if (relay.live > 0) timeoutMs = msUntil(nextCheck);
    if (listening.open && listening.paused) {
      int resumeMs = msUntil(listening.resumeAt);
      timeoutMs = timeoutMs < 0 ? resumeMs : std::min(timeoutMs, resumeMs);
    }
    int count;
    if (relay.live > 0 && Clock::now() < pollUntil) {
      count = platform::waitReady(relay.readiness, ready, kReadyBatch, 0);
      if (count == 0) sched_yield();
    } else {
      count = platform::waitReady(relay.readiness, ready, kReadyBatch, timeoutMs);
    }
    if (count > 0) pollUntil = Clock::now() + kPollAfterTraffic;
    if (count < 0) {
      // The readiness set itself failed: nothing can be relayed any more.
      endAllConnections(relay);
      return;
    }
    for (int i = 0; i < count; ++i) {
      if (ready[i].token == kListenerToken) {
        acceptReady(relay, listening, ready[i].broken);
      } else {
        serviceConnection(relay, ready[i]);
      }
    }
    sweepConnections(relay);
    resumeIfDue(relay, listening);
    if (relay.live == 0) {
      nextCheck = Clock::now() + kTurn;
    } else if (Clock::now() >= nextCheck) {
      checkConnections(relay);
      sweepConnections(relay);
      nextCheck = Clock::now() + kTurn;
    }
  }
}

}  // namespace cordwell
