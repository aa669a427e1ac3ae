#include "platform/cgroup/fork_into_cgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace cordwell::platform {

pid_t forkIntoCgroup(int directoryFd, bool& joined) {
  // The kernel answers a negative descriptor with EINVAL, which would read as a kernel
  // without CLONE_INTO_CGROUP below.
  if (directoryFd < 0) {
    errno = EBADF;
    return -1;
  }
  // Set before either fork: the child reads its own copy.
  joined = true;
  struct clone_args args {};
  args.flags = CLONE_INTO_CGROUP;
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<uint64_t>(directoryFd);
  long pid = syscall(SYS_clone3, &args, sizeof args);
  if (pid >= 0) return static_cast<pid_t>(pid);
  // A kernel without clone3, or without CLONE_INTO_CGROUP, which it does not know.
  if (errno != ENOSYS && errno != EINVAL && errno != E2BIG) return -1;
  joined = false;
  return fork();
}

pid_t forkToward(CgroupEntry& entry) {
  if (entry.directoryFd < 0) return fork();
  bool joined = false;
  pid_t pid = forkIntoCgroup(entry.directoryFd, joined);
  if (pid == 0 && joined) entry.procsFd = -1;
  return pid;
}

int openCgroupDirectory(const char* path) {
  return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace cordwell::platform
