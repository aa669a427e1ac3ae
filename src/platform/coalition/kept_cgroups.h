#pragma once
// The directory and member list of each coalition cgroup sampled, kept open: they stay
// bound to their cgroup (and reads fail once that is removed), and cgroup ids are never
// reused while the system runs, so a sample reads them without walking the cgroup's path
// again.
#include <cstdint>
#include <vector>

#include "platform/coalition/coalition_cgroup.h"

namespace cordwell::platform {

// Reads the coalition's own member list through its kept cgroup, opening that at the
// first use or after its removal; then, with `below`, the lists of every cgroup below.
// `ids` receives the coalition's id first, then those of the cgroups walked.
// 0, ENOENT when the cgroup cannot be found, or the errno of another failure.
int readSubtree(const CgroupCoalition& coalition, bool below, std::vector<int>& pids,
                std::vector<uint64_t>& ids);

}  // namespace cordwell::platform
