#pragma once
// The steps that take a freshly forked process into a browser sandbox. They run between
// fork and exec, so they make only async-signal-safe calls, on a plan whose memory was
// laid out before the fork.
#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "platform/cgroup/fork_into_cgroup.h"

namespace cordwell::platform {

struct BrowserSandbox;
struct BrowserView;

struct SandboxSteps {
  int userFd = -1;  // joined first when not negative
  int netFd = -1;   // joined next when not negative
  CgroupEntry cgroup;  // joined before both, unless born in it (forkToward)
  std::vector<const char*> hidden;
  std::vector<const char*> keptSockets;
  std::vector<size_t> keptIn;  // for each kept socket, the index of its hidden directory
  bool privateIpc = false;     // IPC and UTS namespaces of its own
  // A filesystem of its own, which then replaces the hiding; null for none.
  const BrowserView* view = nullptr;

  // Points into `sandbox`, which must outlive the steps.
  explicit SandboxSteps(const BrowserSandbox& sandbox);
};

// In a single-threaded process: moves into the browser's cgroup, joins the namespaces,
// makes new mount, cgroup and pid namespaces (the cgroup namespace is rooted where it now
// is; the pid namespace is the one of the next child), and IPC and UTS namespaces where
// asked, keeps its mounts from propagating, and enters the view; without one, hides the
// directories and brings the kept sockets back into view. A kept socket that is no longer
// a socket is left out. 0 or errno.
int enterSandbox(const SandboxSteps& steps);

// In the first process of the new pid namespace (its init): a session of its own, so
// that no process group reaches outside, and a /proc of the namespace. 0 or errno.
int startSandboxInit();

// fork() with added clone flags, as a bare system call (no fork handlers run): for a
// single-threaded process only. The child's pid, 0 in the child, or -1.
pid_t forkWithFlags(unsigned long flags);

// waitpid() that repeats on EINTR.
pid_t waitForChild(pid_t pid, int& status, int options);

}  // namespace cordwell::platform
