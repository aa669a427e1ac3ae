/*
 * Sends a signal only after a token read afresh through the opened task equals the given one.
 */
#include "platform/process/pidfd_signal.h"

#include <errno.h>

#include "platform/process/read_process_token.h"

namespace cordwell::platform {

int signalByToken(const ProcessToken& token, int signal) {
  PidFd task = openTask(token.pid());
  if (!task) {
    errno = ESRCH;
    return -1;
  }
  ProcessToken current;
  if (int error = readProcessToken(task, token.pid(), current); error != 0) {
    errno = error;
    return -1;
  }
  if (current != token) {
    errno = ESRCH;
    return -1;
  }
  // Goes through the pidfd that was checked, not the pid number.
  return pidFdSignal(task, signal);
}

}  // namespace cordwell::platform
