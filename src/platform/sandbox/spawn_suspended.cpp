#include "platform/sandbox/spawn_suspended.h"

#include <optional>

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/cgroup/cgroup_members.h"
#include "platform/cgroup/fork_into_cgroup.h"
#include "platform/io/scoped_fd.h"
#include "platform/sandbox/browser_sandbox.h"
#include "platform/sandbox/sandbox_steps.h"
#include "platform/sandbox/system_call_filter.h"

extern char** environ;

namespace cordwell::platform {
namespace {

constexpr int kHandedOver = 5;  // descriptors 0 to 4 reach the new image

// Everything the child needs, prepared before the fork: after it, the child may only
// make async-signal-safe calls. Its descriptors are plain numbers, owned by the caller's
// ScopedFds: the child never returns (it execs or exits), so no copy of one is destroyed
// in it, and it closes by hand.
struct ChildPlan {
  const char* path;
  char* const* argv;
  int sources[kHandedOver];  // what lands on 0..4, or -1 for "closed"
  int errorFd;               // write end of the close-on-exec error pipe
  int cgroupProcs;           // the cgroup to join first (set in the child), or -1
  int descriptorLimit;       // for the fallback when close_range is missing
  char* const* envp;
  const std::vector<sock_filter>* filter;  // installed last, where not empty
};

[[noreturn]] void reportAndExit(int errorFd, int error) {
  ssize_t ignored = write(errorFd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

[[noreturn]] void runChild(const ChildPlan& plan) {
  if (plan.cgroupProcs >= 0) {
    if (int error = joinCgroup(plan.cgroupProcs)) reportAndExit(plan.errorFd, error);
  }
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) reportAndExit(plan.errorFd, errno);
  // Any source may itself sit on 0..4 (a pipe end already at 3 or 4, /dev/null at 0 in
  // an agent started without standard streams), so every source, the error pipe included,
  // first moves above 4; then no dup2 below clobbers one not yet moved, and none is a
  // dup2 onto itself, which would keep its close-on-exec flag.
  int errorFd = fcntl(plan.errorFd, F_DUPFD_CLOEXEC, kHandedOver);
  if (errorFd < 0) reportAndExit(plan.errorFd, errno);
  int moved[kHandedOver];
  for (int target = 0; target < kHandedOver; ++target) {
    moved[target] = -1;
    if (plan.sources[target] < 0) continue;
    moved[target] = fcntl(plan.sources[target], F_DUPFD_CLOEXEC, kHandedOver);
    if (moved[target] < 0) reportAndExit(errorFd, errno);
  }
  for (int target = 0; target < kHandedOver; ++target) {
    if (moved[target] < 0) {
      close(target);  // the forked child: async-signal-safe calls only
    } else if (dup2(moved[target], target) < 0) {
      reportAndExit(errorFd, errno);
    }
  }
  // Marked rather than closed: the error pipe must stay usable until the exec.
  if (syscall(SYS_close_range, kHandedOver, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = kHandedOver; fd < plan.descriptorLimit; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // Last: the filter holds for the new image and all it starts, and this child makes no
  // call it refuses.
  if (!plan.filter->empty()) {
    if (int error = confineSystemCalls(*plan.filter)) reportAndExit(errorFd, error);
  }
  execve(plan.path, plan.argv, plan.envp);
  reportAndExit(errorFd, errno);
}

// The exec's errno reported by the child, 0 at end of file (the exec closed the pipe),
// or -1 when neither has happened yet.
int execOutcome(int errorFd) {
  int error = 0;
  ssize_t n;
  do {
    n = read(errorFd, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return 0;
  if (n == static_cast<ssize_t>(sizeof error)) return error;
  return -1;
}

// Follows the traced child to the stop at its exec boundary. 0 when the new image is
// loaded and still stopped, else the errno of the failure; a failed child is reaped.
int awaitExecStop(int pid, int errorFd) {
  for (;;) {
    int status = 0;
    if (waitForChild(pid, status, 0) < 0) return errno;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      int error = execOutcome(errorFd);
      return error > 0 ? error : ECHILD;
    }
    if (!WIFSTOPPED(status)) continue;
    int signal = WSTOPSIG(status);
    if (signal == SIGTRAP) {
      int outcome = execOutcome(errorFd);
      if (outcome == 0) return 0;
      if (outcome > 0) {
        // The exec failed and the child is on its way out: let it go and reap it.
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        waitForChild(pid, status, 0);
        return outcome;
      }
    }
    // A signal that arrived before the exec: deliver it as it was meant.
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
}

// The process between this one and a sandboxed program: it enters the sandbox and
// starts the program's process as the first of the new pid namespace, with this
// process's parent as its parent (so that the caller traces it as its own child), sends
// that pid, or minus the errno of the failed step, through `pidFd`, and ends.
[[noreturn]] void runSandboxEntry(const ChildPlan& plan, const SandboxSteps& steps, int pidFd) {
  int error = enterSandbox(steps);
  int32_t outcome = -error;
  if (error == 0) {
    pid_t pid = forkWithFlags(CLONE_PARENT);
    if (pid == 0) {
      if (int initError = startSandboxInit()) reportAndExit(plan.errorFd, initError);
      runChild(plan);
    }
    outcome = pid > 0 ? pid : -errno;
  }
  ssize_t ignored = write(pidFd, &outcome, sizeof outcome);
  (void)ignored;
  _exit(0);
}

// The sandboxed program's pid from its entry process, which is reaped here; -1 with
// errno set when it failed before the program's process was started.
int awaitSandboxEntry(int entry, int pidFd) {
  int32_t outcome = 0;
  ssize_t n;
  do {
    n = read(pidFd, &outcome, sizeof outcome);
  } while (n < 0 && errno == EINTR);
  int status = 0;
  waitForChild(entry, status, 0);
  if (n != static_cast<ssize_t>(sizeof outcome) || outcome == 0) {
    errno = ECHILD;
    return -1;
  }
  if (outcome < 0) {
    errno = -outcome;
    return -1;
  }
  return outcome;
}

}  // namespace

int spawnSuspended(const std::string& path, const std::vector<std::string>& argv,
                   const SpawnDescriptors& descriptors, const BrowserSandbox* sandbox,
                   const SpawnConfinement& confinement) {
  std::vector<char*> argvPointers;
  for (const std::string& argument : argv) argvPointers.push_back(const_cast<char*>(argument.c_str()));
  argvPointers.push_back(nullptr);
  std::vector<char*> envPointers;
  if (confinement.environment != nullptr) {
    for (const std::string& entry : *confinement.environment) {
      envPointers.push_back(const_cast<char*>(entry.c_str()));
    }
    envPointers.push_back(nullptr);
  }

  ScopedFd nullRead(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ScopedFd nullWrite(open("/dev/null", O_WRONLY | O_CLOEXEC));
  ScopedFd errorRead, errorWrite;
  if (!nullRead || !nullWrite || !makePipe(errorRead, errorWrite, O_NONBLOCK)) return -1;
  long limit = sysconf(_SC_OPEN_MAX);
  ChildPlan plan{path.c_str(),
                 argvPointers.data(),
                 {nullRead.get(), nullWrite.get(), nullWrite.get(), descriptors.devtoolsInput,
                  descriptors.devtoolsOutput},
                 errorWrite.get(),
                 -1,
                 limit > 0 && limit < (1 << 20) ? static_cast<int>(limit) : (1 << 20),
                 confinement.environment != nullptr ? envPointers.data() : environ,
                 &confinement.filter};

  std::optional<SandboxSteps> steps;
  ScopedFd pidRead, pidWrite;
  if (sandbox != nullptr) {
    steps.emplace(*sandbox);
    if (sandbox->viewed) steps->view = confinement.view;
    makePipe(pidRead, pidWrite);
  }
  int pid = -1;
  if (sandbox == nullptr || pidRead) {
    if (steps) {
      pid = forkToward(steps->cgroup);
      if (pid == 0) runSandboxEntry(plan, *steps, pidWrite.get());
    } else {
      CgroupEntry cgroup = descriptors.cgroup;
      pid = forkToward(cgroup);
      if (pid == 0) {
        plan.cgroupProcs = cgroup.procsFd;
        runChild(plan);
      }
    }
  }
  int forkError = errno;
  // Only the child holds the write ends now, so that the reads below see their end.
  errorWrite.reset();
  nullRead.reset();
  nullWrite.reset();
  pidWrite.reset();
  if (pid > 0 && sandbox != nullptr) {
    // Reaped before the exec is awaited: then the entry holds no end of the error pipe.
    pid = awaitSandboxEntry(pid, pidRead.get());
    forkError = errno;
  }
  pidRead.reset();
  if (pid < 0) {
    errno = forkError;
    return -1;
  }
  int error = awaitExecStop(pid, errorRead.get());
  errorRead.reset();
  if (error != 0) {
    errno = error;
    return -1;
  }
  // Leaving the trace with SIGSTOP pending puts the new image into an ordinary stop
  // before its first instruction; waiting for that stop makes it visible on return.
  ptrace(PTRACE_DETACH, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(SIGSTOP)));
  int status = 0;
  if (waitForChild(pid, status, WUNTRACED) < 0 || !WIFSTOPPED(status)) {
    errno = ESRCH;  // it was killed meanwhile, and is reaped now
    return -1;
  }
  return pid;
}

}  // namespace cordwell::platform
