#include "session/outgoing_bytes.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace cordwell {
namespace {

// Larger writes gain nothing, and a record-keeping socket refuses a record larger
// than its buffer.
constexpr size_t kWriteLimit = 65536;

enum class Room { some, none, interrupted, broken };

Room roomIn(int fd, int timeoutMs) {
  struct pollfd entry = {fd, POLLOUT, 0};
  int ready = poll(&entry, 1, timeoutMs);
  if (ready < 0) return errno == EINTR ? Room::interrupted : Room::broken;
  if (ready == 0) return Room::none;
  if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Room::broken;
  return (entry.revents & POLLOUT) != 0 ? Room::some : Room::none;
}

// Writes what `fd` takes now: any amount on a socket; on anything else (a pipe), one
// pipe buffer's worth per call once poll reports it writable. Returns the count written
// (0 when nothing fits now) or -1 on an error. `notSocket` is set once `fd` proves not
// to be a socket, and while it is set only the pipe's way is tried.
ssize_t writeWithoutWaiting(int fd, const char* data, size_t length, bool& notSocket) {
  length = std::min(length, kWriteLimit);
  if (length == 0) return 0;
  while (!notSocket) {
    ssize_t n = send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return n;
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != ENOTSOCK) return -1;
    notSocket = true;
    break;
  }
  // Not a socket, and its mode is shared with whoever else holds it, so it stays
  // blocking: a pipe that poll reports writable has room for one whole pipe buffer.
  Room room = roomIn(fd, 0);
  if (room == Room::broken) return -1;
  if (room != Room::some) return 0;
  for (;;) {
    ssize_t n = write(fd, data, std::min(length, size_t{PIPE_BUF}));
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace

bool flushWithoutWaiting(int fd, OutgoingBytes& out) {
  while (!out.failed && out.waiting() > 0) {
    ssize_t n = writeWithoutWaiting(fd, out.bytes.data() + out.sent, out.waiting(), out.notSocket);
    if (n < 0) out.failed = true;
    if (n <= 0) break;
    out.sent += static_cast<size_t>(n);
    out.written += static_cast<uint64_t>(n);
  }
  if (out.waiting() == 0) {
    out.bytes.clear();
    out.sent = 0;
  } else if (out.sent > out.bytes.size() / 2) {
    // Drop what went out once it is the larger part, so appending stays cheap.
    out.bytes.erase(0, out.sent);
    out.sent = 0;
  }
  return !out.failed;
}

bool flushWaiting(int fd, OutgoingBytes& out, int stallLimitMs) {
  while (flushWithoutWaiting(fd, out) && out.waiting() > 0) {
    Room room = roomIn(fd, stallLimitMs);
    if (room == Room::broken || room == Room::none) return false;
  }
  return !out.failed;
}

}  // namespace cordwell
