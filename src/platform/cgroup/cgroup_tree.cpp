#include "platform/cgroup/cgroup_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/time/clock.h"

namespace cordwell::platform {

int makeCgroup(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return 0;
  return errno;
}

bool cgroupExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Cgroups a member made below this one; their members are gone with this one's.
void removeDescendants(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  while (const struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (entry->d_type != DT_DIR || name == "." || name == "..") continue;
    removeDescendants(path + "/" + name);
    rmdir((path + "/" + name).c_str());
  }
  closedir(dir);
}

}  // namespace

int removeCgroup(const std::string& path, int64_t timeoutMs) {
  const uint64_t deadline = absoluteNanoseconds() + static_cast<uint64_t>(timeoutMs) * 1000000;
  for (;;) {
    if (rmdir(path.c_str()) == 0 || errno == ENOENT) return 0;
    if (errno != EBUSY || absoluteNanoseconds() >= deadline) return errno;
    // The last member has left cgroup.events but not yet the kernel's books.
    struct timespec pause {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

int removeCgroupTree(const std::string& path, int64_t timeoutMs) {
  removeDescendants(path);
  return removeCgroup(path, timeoutMs);
}

}  // namespace cordwell::platform
