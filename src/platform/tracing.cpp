#include "platform/tracing.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>

#include <string>
#include <thread>

#include "platform/process_files.h"

namespace cordwell::platform {

bool denyTracing() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
  std::string status;
  if (!readWholeFile("/proc/self/status", status)) return false;
  size_t field = status.find("\nTracerPid:");
  if (field == std::string::npos) return false;
  uint64_t tracer = 1;
  size_t start = status.find_first_not_of(" \t", field + 11);
  size_t end = status.find('\n', field + 1);
  if (start == std::string::npos || !parseUnsigned(status.substr(start, end - start), tracer)) {
    return false;
  }
  return tracer == 0;
}

bool waitPeerReadAll(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int unread = 0;
    // For a Unix stream socket: the bytes written that the peer has not read yet (they
    // are dropped, and count no more, when the peer closes).
    if (ioctl(fd, SIOCOUTQ, &unread) != 0) return false;
    if (unread == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace cordwell::platform
