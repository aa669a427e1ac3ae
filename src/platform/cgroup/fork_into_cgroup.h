#pragma once
// Forking a child that is a member of a given cgroup from its first instruction.
//
// Moving a process afterwards (a write to cgroup.procs) makes the kernel wait for a
// grace period before the move completes: 8 to 15 ms on a quiet machine, which a
// session paid for every agent and again for the browser. A child born in its cgroup
// (clone3 with CLONE_INTO_CGROUP, Linux 5.7) waits for none.
#include <sys/types.h>

namespace cordwell::platform {

// As fork(): 0 in the child, the child's pid in the caller, or -1 with errno set. The
// child starts in the cgroup2 directory `directoryFd` and `joined` is true; where the
// kernel cannot start it there, it is an ordinary fork, `joined` is false, and the child
// must join the cgroup itself (joinCgroup) before anything else.
//
// No atfork handlers run: in a threaded caller, the child may only make async-signal-safe
// calls until it execs, as after any fork.
pid_t forkIntoCgroup(int directoryFd, bool& joined);

// A cgroup a child is to start in: its directory, to be born there, and its member list,
// for a child the kernel could not start there to join. Both close-on-exec; -1 for none.
struct CgroupEntry {
  int procsFd = -1;      // cgroup.procs, opened for writing
  int directoryFd = -1;  // the cgroup's directory

  bool given() const { return procsFd >= 0; }
};

// As fork(), for a child bound for `entry`'s cgroup: born in it where the kernel can, and
// then the child's copy of `entry` has nothing left to join (procsFd -1); otherwise an
// ordinary fork, whose child still joins through procsFd. Without a directory, a fork.
pid_t forkToward(CgroupEntry& entry);

// The cgroup directory `path`, opened to fork into (close-on-exec): the descriptor, or -1
// with errno set.
int openCgroupDirectory(const char* path);

}  // namespace cordwell::platform
