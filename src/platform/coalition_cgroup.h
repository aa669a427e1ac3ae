#pragma once
// A process's coalition is its cgroup v2: the cgroup's id and the device of the mount.
#include <cstdint>
#include <string>
#include <vector>

namespace cordwell::platform {

struct CgroupCoalition {
  uint64_t cgroupId = 0;  // inode of the cgroup's directory in the cgroup2 mount
  uint64_t device = 0;    // st_dev of that mount
};

// False with errno set (ESRCH when the process is gone); a process whose cgroup cannot be
// read has none.
bool cgroupCoalitionOf(int pid, CgroupCoalition& out);

// The pids that may be members of the coalition: those in the cgroup.procs of its cgroup
// and of every cgroup below it, or every pid of /proc when the cgroup cannot be found.
// `subtree` receives the ids of the cgroups walked, the coalition's own first; it is empty
// when the cgroup was not found. False with errno set when the lists cannot be read.
// Every candidate still needs checking.
bool coalitionCandidates(const CgroupCoalition& coalition, std::vector<int>& out,
                         std::vector<uint64_t>& subtree);

// Whether cgroup `id` (of the same mount) is the coalition's or one below it, walking the
// subtree afresh: for a cgroup made after the walk of coalitionCandidates.
bool cgroupWithin(const CgroupCoalition& coalition, uint64_t id);

// Remembers where the coalition's cgroup is from the cgroup that process `pid` is in now,
// when that is the coalition's, and opens it: the first listing then need not search the
// hierarchy nor open anything.
void rememberCgroupOf(int pid, const CgroupCoalition& coalition);

// Whether the calling process is in the coalition's cgroup or one below it: its own cgroup
// and that cgroup's ancestors are compared with the coalition's.
bool selfWithin(const CgroupCoalition& coalition);

// The absolute path of the coalition's cgroup; empty when it is not found (or gone).
std::string coalitionCgroupPath(const CgroupCoalition& coalition);

// Every pid under /proc.
bool allProcessIds(std::vector<int>& out);

}  // namespace cordwell::platform
