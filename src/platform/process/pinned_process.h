#pragma once
// One process watched over and over: pinned by a pidfd, with its audit files kept open,
// so that each fresh read of its token costs a few system calls and can only ever read
// that one instance.
#include <cstdint>

#include "platform/process/pidfd.h"
#include "platform/process/process_token.h"

namespace cordwell::platform {

struct PinnedProcess {
  PidFd process;
  int pid = 0;
  uint32_t version = 0;  // the pidfd's version word, fixed for the instance
  int loginuid = -1;     // /proc/<pid>/loginuid, -1 on a kernel without audit
  int sessionid = -1;

  PinnedProcess() = default;
  PinnedProcess(PinnedProcess&& other) noexcept;
  PinnedProcess& operator=(PinnedProcess&& other) noexcept;
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;
  ~PinnedProcess();
};

// Pins the process that `pid` names now. False with errno set (ESRCH when there is none).
bool pinProcess(int pid, PinnedProcess& out);

// The pinned instance's token, read afresh: 0, or an errno value (ESRCH once it has exited).
int pinnedToken(const PinnedProcess& pinned, ProcessToken& out);
// The same reads without the last check: a zombie still answers for its credentials, so
// the token counts only once the process is seen still running afterwards (as a wait
// for its exit that times out shows).
int pinnedTokenBeforeExitCheck(const PinnedProcess& pinned, ProcessToken& out);

}  // namespace cordwell::platform
