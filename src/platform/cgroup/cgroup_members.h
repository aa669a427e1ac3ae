#pragma once
// The processes of a cgroup: listing them and moving one in.
#include <string>
#include <vector>

namespace cordwell::platform {

// The pids of cgroup.procs; empty when the cgroup is gone or empty.
std::vector<int> cgroupProcs(const std::string& path);

// cgroup.procs opened for writing, close-on-exec: the descriptor, or -1 with errno set.
int openCgroupProcs(const std::string& path);

// Moves the calling process into the cgroup whose cgroup.procs `procsFd` is. Only
// async-signal-safe calls, so a child may use it between fork and exec. 0 or the errno.
int joinCgroup(int procsFd);

// Moves process `pid` into the cgroup. 0 or the errno.
int moveToCgroup(const std::string& path, int pid);

}  // namespace cordwell::platform
