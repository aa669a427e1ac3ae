#include "platform/cgroup_fork.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace cordwell::platform {

int openCgroupDirectory(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

pid_t forkIntoCgroup(int cgroupDirectory) {
  struct clone_args args {};
  args.flags = CLONE_INTO_CGROUP;
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<uint64_t>(cgroupDirectory);
  // No stack given: the child continues on a copy of the caller's, as after fork.
  return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
}

}  // namespace cordwell::platform
