#pragma once
// Where the cgroup v2 hierarchy is mounted, and which cgroup a process is in.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cordwell::platform {

struct CgroupMount {
  std::string path;     // mount point, for example /sys/fs/cgroup
  uint64_t device = 0;  // st_dev of the mount: the same for every cgroup in it
};

// The first cgroup2 mount of /proc/self/mountinfo, read once per process.
std::optional<CgroupMount> cgroup2Mount();

// Every mount point of a cgroup hierarchy (v1 or v2, bind mounts included) that this
// process sees now.
std::vector<std::string> cgroupMountPoints();

// The cgroup v2 path of a process relative to the mount ("/" for the root), from
// /proc/<pid>/cgroup. Empty when the process is gone or has no cgroup v2 entry.
std::string cgroupOf(int pid);

}  // namespace cordwell::platform
