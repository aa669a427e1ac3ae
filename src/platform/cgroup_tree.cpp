/*
 * Creates, tests and removes cgroup directories; creation and removal report 0 or an errno value,
 * and removal retries for a limited time while the cgroup is busy.
 */
#include "platform/cgroup_tree.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"

namespace cordwell::platform {

int makeCgroup(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return 0;
  return errno;
}

bool cgroupExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int removeCgroup(const std::string& path, int64_t timeoutMs) {
  const uint64_t deadline = absoluteNanoseconds() + static_cast<uint64_t>(timeoutMs) * 1000000;
  for (;;) {
    // A cgroup that is already gone counts as removed.
    if (rmdir(path.c_str()) == 0 || errno == ENOENT) return 0;
    // The deadline is looked at only after an attempt, so a timeout of 0 still tries once.
    if (errno != EBUSY || absoluteNanoseconds() >= deadline) return errno;
    // The last member has left cgroup.events but not yet the kernel's books.
    struct timespec pause {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace cordwell::platform
