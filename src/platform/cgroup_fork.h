#pragma once
// Starting a child process directly inside a cgroup (clone3 with CLONE_INTO_CGROUP), in
// place of a fork followed by a write of the child to cgroup.procs. The child is never
// anywhere else, and the start skips the migration, whose lock waits for an RCU grace
// period whenever no other migration ran just before.
#include <sys/types.h>

#include <string>

namespace cordwell::platform {

// The cgroup's directory opened for CLONE_INTO_CGROUP, close-on-exec: the descriptor, or
// -1 with errno set.
int openCgroupDirectory(const std::string& path);

// Like fork(): the child's pid in the parent, 0 in the child, -1 with errno set when no
// child was made (EACCES or EPERM when the caller may not place a process there, and
// whatever fork itself can fail with). The child leaves the C library's per-thread state
// as the parent had it, so it makes only async-signal-safe calls before it execs or
// exits, and starts any further child with this function too.
pid_t forkIntoCgroup(int cgroupDirectory);

}  // namespace cordwell::platform
