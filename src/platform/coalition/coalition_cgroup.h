#pragma once
// A process's coalition is its cgroup v2: the cgroup's id and the device of the mount.
#include <cstdint>

namespace cordwell::platform {

struct CgroupCoalition {
  uint64_t cgroupId = 0;  // inode of the cgroup's directory in the cgroup2 mount
  uint64_t device = 0;    // st_dev of that mount
};

// False with errno set (ESRCH when the process is gone); a process whose cgroup cannot be
// read has none.
bool cgroupCoalitionOf(int pid, CgroupCoalition& out);

// Whether the directory at `path` is the coalition's cgroup (by its inode and device).
bool isCoalitionCgroup(const char* path, const CgroupCoalition& coalition);

}  // namespace cordwell::platform
