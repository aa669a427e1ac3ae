#pragma once
// The processes that may be members of a coalition: those of its cgroup and of every
// cgroup below it.
#include <cstdint>
#include <vector>

#include "platform/coalition/coalition_cgroup.h"

namespace cordwell::platform {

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

}  // namespace cordwell::platform
