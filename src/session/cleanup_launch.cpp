#include "session/cleanup_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/cgroup/fork_into_cgroup.h"
#include "platform/io/scoped_fd.h"
#include "session/session_cleanup.h"

extern char** environ;

namespace cordwell {

void startCleanup(const std::string& helper, const std::string& dir, const std::string& label) {
  std::string mode = "--cleanup-session";
  char* argv[] = {const_cast<char*>(helper.c_str()), mode.data(), const_cast<char*>(dir.c_str()),
                  nullptr};
  // Born in the cgroup it is to run in, it has no move to make there: a move makes every
  // fork on the machine wait for a grace period, while the next session may be starting.
  platform::ScopedFd domainDirectory;
  std::string domainPath = cleanupCgroup(label);
  if (!domainPath.empty()) domainDirectory.reset(platform::openCgroupDirectory(domainPath.c_str()));
  platform::CgroupEntry domain;
  domain.directoryFd = domainDirectory.get();
  platform::ScopedFd nullFile(open("/dev/null", O_RDWR | O_CLOEXEC));
  const int null = nullFile.get();
  pid_t child = platform::forkToward(domain);
  if (child == 0) {
    // Only async-signal-safe calls from here to the exec.
    // Its own process group: whatever ends the watch agent's group spares the clean-up.
    setpgid(0, 0);
    if (null < 0) _exit(127);
    for (int target = 0; target <= 2; ++target) {
      // Already there (this process had no such stream): only its close-on-exec goes.
      bool placed = null == target ? fcntl(target, F_SETFD, 0) == 0 : dup2(null, target) == target;
      if (!placed) _exit(127);
    }
    close_range(3, ~0U, 0);
    execve(argv[0], argv, environ);
    _exit(127);
  }
}

}  // namespace cordwell
