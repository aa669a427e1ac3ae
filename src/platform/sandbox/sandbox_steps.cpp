#include "platform/sandbox/sandbox_steps.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/cgroup/cgroup_members.h"
#include "platform/sandbox/browser_sandbox.h"

namespace cordwell::platform {
namespace {

constexpr unsigned long kHiddenFlags = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
// As restrictive as any /proc the kernel accepts a new one beside.
constexpr unsigned long kProcFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;

}  // namespace

SandboxSteps::SandboxSteps(const BrowserSandbox& sandbox)
    : userFd(sandbox.userFd), netFd(sandbox.netFd), cgroupProcs(sandbox.cgroupProcs) {
  for (const std::string& path : sandbox.hidden) hidden.push_back(path.c_str());
  for (const std::string& path : sandbox.coveredSockets) coveredSockets.push_back(path.c_str());
}

int enterSandbox(const SandboxSteps& steps) {
  // Before the cgroup namespace is made: its root is the cgroup this process is in.
  if (steps.cgroupProcs >= 0) {
    if (int error = joinCgroup(steps.cgroupProcs)) return error;
  }
  // The user namespace first: joining it grants the capabilities the other steps need
  // there, and the network namespace belongs to it.
  if (steps.userFd >= 0 && setns(steps.userFd, CLONE_NEWUSER) != 0) return errno;
  if (steps.netFd >= 0 && setns(steps.netFd, CLONE_NEWNET) != 0) return errno;
  if (unshare(CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWPID) != 0) return errno;
  // Nothing mounted here may reach the host's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  for (const char* directory : steps.hidden) {
    if (mount("tmpfs", directory, "tmpfs", kHiddenFlags, "size=4k,mode=0500") != 0) {
      return errno;
    }
  }
  // A connection to a device node is refused.
  for (const char* socket : steps.coveredSockets) {
    if (mount("/dev/null", socket, nullptr, MS_BIND, nullptr) != 0) return errno;
  }
  return 0;
}

int startSandboxInit() {
  if (setsid() < 0) return errno;
  if (mount("proc", "/proc", "proc", kProcFlags, nullptr) != 0) return errno;
  return 0;
}

pid_t forkWithFlags(unsigned long flags) {
  return static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, 0));
}

pid_t waitForChild(pid_t pid, int& status, int options) {
  pid_t result;
  do {
    result = waitpid(pid, &status, options);
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace cordwell::platform
