#pragma once
// Walking the cgroups below one cgroup of the cgroup2 hierarchy and reading their member
// lists, a directory descriptor at a time.
#include <cstdint>
#include <string>
#include <vector>

namespace cordwell::platform {

// The names of the cgroups directly below the one whose directory `fd` is.
bool childCgroups(int fd, std::vector<std::string>& out);

// The pids of the cgroup.procs file open as `fd`, read from its start and appended to
// `out`; false with errno set, and nothing appended, when it cannot be read.
bool readCgroupMembers(int fd, std::vector<int>& out);

// The members of every cgroup below the one whose directory `fd` is, appended. Each
// cgroup's member list is read before its subdirectories are listed, so a process that
// moves down into a new cgroup while the walk runs is met in one of them. `ids` receives
// the id of every cgroup walked. 0, or the errno of a failure other than a cgroup's
// removal.
int walkBelow(int fd, std::vector<int>& pids, std::vector<uint64_t>& ids);

}  // namespace cordwell::platform
