/*
 * Makes the process a subreaper and collects exited children by polling, so that a deadline can
 * bound the wait.
 */
#include "platform/adopted_children.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>

#include "platform/clock.h"

namespace cordwell::platform {

int adoptOrphans() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : errno; }

void reapChildren(uint64_t limitMs) {
  const uint64_t deadline = absoluteNanoseconds() + limitMs * 1000000;
  for (;;) {
    pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) continue;
    if (pid < 0 && errno == EINTR) continue;
    // Zero means children remain but none has exited yet; only then does the deadline count.
    if (pid < 0 || absoluteNanoseconds() >= deadline) return;  // ECHILD: none left
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace cordwell::platform
