/*
 * Identifies a process's coalition by cgroup inode and mount device, and tests whether a path
 * leads to that cgroup. The process is pinned by a pidfd first; the id then comes from the pidfd's
 * report or, failing that, from the directory that /proc names for the pid.
 */
#include "platform/coalition/coalition_cgroup.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "platform/cgroup/cgroup_mount.h"
#include "platform/process/pidfd.h"

namespace cordwell::platform {

bool cgroupCoalitionOf(int pid, CgroupCoalition& out) {
  auto mount = cgroup2Mount();
  if (!mount) {
    errno = ENOENT;
    return false;
  }
  PidFd process = openPidFd(pid);
  if (!process) return false;
  uint64_t id = 0;
  PidFdInfo info;
  if (pidFdInfo(process, info)) {
    id = info.cgroupId;
  } else if (errno == ESRCH) {
    return false;
  }
  // Still zero when the report failed or carried no cgroup id.
  if (id == 0) {
    std::string relative = cgroupOf(pid);
    struct stat st {};
    if (relative.empty() || stat((mount->path + relative).c_str(), &st) != 0) {
      if (!pidFdAlive(process)) errno = ESRCH;
      return false;
    }
    id = static_cast<uint64_t>(st.st_ino);
    // Read by pid: it counts only if the pinned process still holds that pid.
    if (pidFdSignal(process, 0) != 0 && errno != EPERM) return false;
  }
  // Written only on success: a failed call leaves the caller's value untouched.
  out.cgroupId = id;
  out.device = mount->device;
  return true;
}

bool isCoalitionCgroup(const char* path, const CgroupCoalition& coalition) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         static_cast<uint64_t>(st.st_ino) == coalition.cgroupId &&
         static_cast<uint64_t>(st.st_dev) == coalition.device;
}

}  // namespace cordwell::platform
