#include "platform/io/scoped_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace cordwell::platform {

void ScopedFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    int saved = errno;
    // Never retried on EINTR: Linux has released the number by then, and it may already
    // name another descriptor.
    close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

bool makePipe(ScopedFd& readEnd, ScopedFd& writeEnd, int flags) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | flags) != 0) {
    readEnd.reset();
    writeEnd.reset();
    return false;
  }
  readEnd.reset(ends[0]);
  writeEnd.reset(ends[1]);
  return true;
}

}  // namespace cordwell::platform
