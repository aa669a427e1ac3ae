#pragma once
// Reading the token of a process (process_token.h) through a pidfd that pins it.
#include <string>

#include "platform/process/pidfd.h"
#include "platform/process/process_token.h"

namespace cordwell::platform {

// The task of a pid: a pidfd of a process that has not exited. Refused, holding no
// descriptor and with errno set, otherwise; a zombie is refused with ESRCH, as it has no
// task left to ask.
PidFd openTask(int pid);

// Reads the token of the process that `task` pins (opened for `pid`). Returns 0, or an
// errno value: ESRCH when the process exited during the reads. The values count only
// because the process was still there after all of them.
int readProcessToken(const PidFd& task, int pid, ProcessToken& out);

// The token from what PIDFD_GET_INFO reported, the pidfd's version word and the texts of
// /proc/<pid>/loginuid and /proc/<pid>/sessionid.
ProcessToken processTokenFrom(const PidFdInfo& info, uint32_t version, const std::string& loginuid,
                          const std::string& sessionid);
// openTask and readProcessToken in one: 0 or an errno value.
int processTokenOf(int pid, ProcessToken& out);

}  // namespace cordwell::platform
