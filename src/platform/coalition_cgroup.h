#pragma once
// A process's coalition is its cgroup v2: the cgroup's id and the device of the mount.
#include <cstdint>
#include <vector>

namespace cordwell::platform {

struct CgroupCoalition {
  uint64_t cgroupId = 0;  // inode of the cgroup's directory in the cgroup2 mount
  uint64_t device = 0;    // st_dev of that mount
};

// False with errno set (ESRCH when the process is gone); a process whose cgroup cannot be
// read has none.
bool cgroupCoalitionOf(int pid, CgroupCoalition& out);

// The pids that may be members of the coalition: the cgroup's own cgroup.procs, or every
// pid of /proc when the cgroup cannot be found. False with errno set when neither can be
// read. Every candidate still needs checking.
bool coalitionCandidates(const CgroupCoalition& coalition, std::vector<int>& out);

// Every pid under /proc.
bool allProcessIds(std::vector<int>& out);

}  // namespace cordwell::platform
