#pragma once
// The audit token of a process, read through a pidfd that pins it.
#include <string>

#include "platform/process/audit_token.h"
#include "platform/process/pidfd.h"

namespace cordwell::platform {

// The task of a pid: a pidfd of a process that has not exited. Refused, holding no
// descriptor and with errno set, otherwise; a zombie is refused with ESRCH, as it has no
// task left to ask.
PidFd openTask(int pid);

// Reads the token of the process that `task` pins (opened for `pid`). Returns 0, or an
// errno value: ESRCH when the process exited during the reads. The values count only
// because the process was still there after all of them.
int readAuditToken(const PidFd& task, int pid, AuditToken& out);

// The token from what PIDFD_GET_INFO reported, the pidfd's version word and the texts of
// /proc/<pid>/loginuid and /proc/<pid>/sessionid.
AuditToken auditTokenFrom(const PidFdInfo& info, uint32_t version, const std::string& loginuid,
                          const std::string& sessionid);
// openTask and readAuditToken in one: 0 or an errno value.
int auditTokenOf(int pid, AuditToken& out);

}  // namespace cordwell::platform
