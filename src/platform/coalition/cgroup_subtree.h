#pragma once
// Walking the cgroups below one cgroup of the cgroup2 hierarchy and reading their member
// lists, a directory descriptor at a time.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/io/scoped_fd.h"

namespace cordwell::platform {

// The names of the cgroups directly below the one whose directory `fd` is.
bool childCgroups(int fd, std::vector<std::string>& out);

// The pids of the cgroup.procs file open as `fd`, read from its start and appended to
// `out`; false with errno set, and nothing appended, when it cannot be read.
bool readCgroupMembers(int fd, std::vector<int>& out);

// A cgroup met by a walk, its directory and member list left open for the next one.
// `links` is the directory's link count when it was listed: 2 plus the cgroups right
// below it, which is what changes when one is made or removed there.
struct WalkedCgroup {
  ScopedFd directory;
  ScopedFd procs;
  uint64_t id = 0;
  uint64_t links = 0;
};

// The members of every cgroup below the one whose directory `fd` is, appended. Each
// cgroup's member list is read before its subdirectories are listed, so a process that
// moves down into a new cgroup while the walk runs is met in one of them. `ids` receives
// the id of every cgroup walked. With `kept`, the cgroups walked are appended there, open,
// parents before their children; otherwise they are closed. 0, or the errno
// of a failure other than a cgroup's removal.
int walkBelow(int fd, std::vector<int>& pids, std::vector<uint64_t>& ids,
              std::vector<WalkedCgroup>* kept = nullptr);

}  // namespace cordwell::platform
