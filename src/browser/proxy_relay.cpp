#include "browser/proxy_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

#include "root/mac_session.h"

namespace cordwell {
namespace {

constexpr size_t kChunk = 32768;
constexpr int kTurnMs = 50;
constexpr int kConnectLimitMs = 10000;

// One received chunk on its way to the other side; a side is read only into an empty
// chunk, so at most one is in flight per direction.
struct Chunk {
  std::vector<char> bytes = std::vector<char>(kChunk);
  size_t length = 0;
  size_t sent = 0;
  bool empty() const { return length == 0; }
};

// The gate: held for admission and every turn. The caller holds stateMutex.
bool gateOpen(MacSession& session) {
  return session.networkAllowed && session.ownershipConfirmed && session.active();
}

bool makeNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool connectUpstream(int fd, int port) {
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  struct pollfd writable = {fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&writable, 1, kConnectLimitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// One side's share of a turn: receive into `incoming` when the poll found it readable,
// then send what is left of `outgoing`; `moved` is set when any byte moved. False when
// the connection must end.
bool serviceSide(int fd, short events, Chunk& incoming, Chunk& outgoing, bool& moved) {
  if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  if ((events & POLLIN) != 0 && incoming.empty()) {
    ssize_t n = recv(fd, incoming.bytes.data(), kChunk, 0);
    if (n == 0) return false;  // no half-close: either end of stream ends both sides
    if (n < 0 && !wouldBlock()) return false;
    if (n > 0) {
      incoming.length = static_cast<size_t>(n);
      incoming.sent = 0;
      moved = true;
    }
  }
  // Tried whenever a chunk is waiting, not only when the poll said writable: a chunk
  // received in this very turn usually goes out at once, which halves the turns.
  if (!outgoing.empty()) {
    ssize_t n = send(fd, outgoing.bytes.data() + outgoing.sent, outgoing.length - outgoing.sent,
                     MSG_NOSIGNAL);
    if (n < 0 && !wouldBlock()) return false;
    if (n > 0) {
      moved = true;
      outgoing.sent += static_cast<size_t>(n);
      if (outgoing.sent == outgoing.length) outgoing.length = outgoing.sent = 0;
    }
  }
  return true;
}

void relay(MacSession& session, int browserFd, int upstreamFd) {
  Chunk toUpstream, toBrowser;
  bool moved = false;
  for (;;) {
    struct pollfd sides[2] = {
        {browserFd,
         static_cast<short>((toUpstream.empty() ? POLLIN : 0) | (toBrowser.empty() ? 0 : POLLOUT)),
         0},
        {upstreamFd,
         static_cast<short>((toBrowser.empty() ? POLLIN : 0) | (toUpstream.empty() ? 0 : POLLOUT)),
         0},
    };
    if (moved) {
      // The last turn moved bytes, so more are likely ready: try at once and wait in
      // poll only once a turn finds nothing to do. Each turn still checks the gate.
      for (struct pollfd& side : sides) side.revents = side.events;
    } else {
      int ready = poll(sides, 2, kTurnMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
    }
    moved = false;
    std::lock_guard<std::mutex> lock(session.stateMutex);
    if (!gateOpen(session)) return;
    if (!serviceSide(browserFd, sides[0].revents, toUpstream, toBrowser, moved)) return;
    if (!serviceSide(upstreamFd, sides[1].revents, toBrowser, toUpstream, moved)) return;
  }
}

}  // namespace

void relayConnection(MacSession& session, int browserFd) {
  int upstreamFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (upstreamFd < 0) {
    close(browserFd);
    return;
  }
  bool admitted;
  {
    std::lock_guard<std::mutex> lock(session.stateMutex);
    admitted = gateOpen(session);
    if (admitted) {
      session.connections.push_back(browserFd);
      session.connections.push_back(upstreamFd);
    }
  }
  if (!admitted) {
    // Upstream is never contacted. Closing comes last, after the lock is released, so
    // a peer that sees the end of the stream knows this thread is done with the session.
    close(upstreamFd);
    close(browserFd);
    return;
  }
  if (makeNonBlocking(browserFd) && makeNonBlocking(upstreamFd) &&
      connectUpstream(upstreamFd, session.upstreamPort)) {
    relay(session, browserFd, upstreamFd);
  }
  {
    std::lock_guard<std::mutex> lock(session.stateMutex);
    std::erase(session.connections, browserFd);
    std::erase(session.connections, upstreamFd);
  }
  close(upstreamFd);
  close(browserFd);
}

}  // namespace cordwell
