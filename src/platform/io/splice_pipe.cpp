#include "platform/io/splice_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace cordwell::platform {
namespace {

// More than a pipe ever holds: each call moves whatever the pipe or the socket allows.
constexpr size_t kAsMuchAsPossible = size_t{1} << 20;
constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
// Room for 128 KiB instead of the default 64 KiB: half the moves and wake-ups for a bulk
// transfer, while a full relay's pipes stay well inside a user's pipe allowance. Refused
// past that allowance, which leaves the default.
constexpr int kPipeBytes = 128 * 1024;

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

void closePipe(SplicePipe& pipe) {
  if (pipe.readEnd >= 0) close(pipe.readEnd);
  if (pipe.writeEnd >= 0) close(pipe.writeEnd);
  pipe.readEnd = pipe.writeEnd = -1;
  pipe.held = 0;
}

}  // namespace

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : readEnd(std::exchange(other.readEnd, -1)),
      writeEnd(std::exchange(other.writeEnd, -1)),
      held(std::exchange(other.held, 0)) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  if (this != &other) {
    closePipe(*this);
    readEnd = std::exchange(other.readEnd, -1);
    writeEnd = std::exchange(other.writeEnd, -1);
    held = std::exchange(other.held, 0);
  }
  return *this;
}

SplicePipe::~SplicePipe() { closePipe(*this); }

bool openSplicePipe(SplicePipe& pipe) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
  closePipe(pipe);
  pipe.readEnd = ends[0];
  pipe.writeEnd = ends[1];
  return true;
}

Transfer fillFrom(SplicePipe& pipe, int socketFd) {
  for (;;) {
    ssize_t n = splice(socketFd, nullptr, pipe.writeEnd, nullptr, kAsMuchAsPossible, kFlags);
    if (n > 0) {
      pipe.held += static_cast<size_t>(n);
      return Transfer::moved;
    }
    if (n == 0) return Transfer::ended;
    if (errno == EINTR) continue;
    return wouldBlock() ? Transfer::idle : Transfer::failed;
  }
}

Transfer drainTo(SplicePipe& pipe, int socketFd) {
  if (pipe.held == 0) return Transfer::idle;
  for (;;) {
    ssize_t n = splice(pipe.readEnd, nullptr, socketFd, nullptr, pipe.held, kFlags);
    if (n > 0) {
      pipe.held -= static_cast<size_t>(n);
      return Transfer::moved;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && wouldBlock() ? Transfer::idle : Transfer::failed;
  }
}

}  // namespace cordwell::platform
