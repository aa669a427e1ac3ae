#pragma once
// The cgroup a session's browser runs in, below the root agent's own:
//
//   <agent's cgroup>/browser             the browser's limits, and what a stop kills
//   <agent's cgroup>/browser/processes   where the browser starts
//
// The browser's cgroup namespace is rooted at the lower one, so that nothing above it
// (the limits, the agent's cgroup, the user's other cgroups) is in the browser's view,
// while everything the browser starts stays inside both. Killing the upper one needs no
// proof of any process: it holds the browser's processes and nothing else.
#include <cstdint>
#include <string>

#include "platform/cgroup/fork_into_cgroup.h"

namespace cordwell::platform {

struct BrowserCgroup {
  std::string path;  // absolute path of <agent's cgroup>/browser; empty when not made
  CgroupEntry processes;  // path/processes, where the browser starts
  // Which caps the kernel let this process set on the upper cgroup.
  bool tasksCapped = false;    // pids.max (kTaskCap): the pids controller reaches it
  bool memoryReached = false;  // the memory controller reaches it; memory.oom.group is 1

  bool made() const { return processes.given(); }
};

// The task cap of the upper cgroup, where the pids controller reaches it.
constexpr uint64_t kBrowserTaskCap = 8192;

// Makes the two cgroups below the calling process's own cgroup v2 (an earlier pair is
// reused), caps how many tasks and cgroups the browser may make where the kernel lets
// this process (a cap it cannot set is left out), and opens the lower one's member list.
// False with errno set when the cgroups cannot be made or opened, and (EPERM) when this
// process is in the hierarchy's root cgroup, which is the machine's and no job's.
bool makeBrowserCgroup(BrowserCgroup& out);

// Sets memory.max of the upper cgroup to `bytes`; 0, or the errno (ENOTSUP where the
// memory controller does not reach it).
int limitBrowserMemory(const BrowserCgroup& cgroup, uint64_t bytes);

// Kills every process of the browser's cgroups (cgroup.kill, no proof needed) and waits
// until none is left or `timeoutMs` passed. True when they are empty (or gone).
bool killBrowserCgroup(const BrowserCgroup& cgroup, int64_t timeoutMs);

// Closes the member list; the cgroups themselves go with the agent's job.
void releaseBrowserCgroup(BrowserCgroup& cgroup);

}  // namespace cordwell::platform
