#include "client/host_process.h"

#include <unistd.h>

namespace cordwell {

platform::PidFd holdHostProcess(long parentPid) {
  if (parentPid <= 0) return {};
  platform::PidFd host = platform::openFreshPidFd(static_cast<int>(parentPid));
  // A parent that died before the pidfd was opened left this process to another one.
  if (!host || static_cast<long>(getppid()) != parentPid) return {};
  return host;
}

}  // namespace cordwell
