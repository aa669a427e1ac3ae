/*
 * Gathers a process's token from several separate reads. Credentials and the version word come
 * through the pidfd where the kernel offers them, otherwise from /proc by pid number; the audit
 * ids are read from /proc in either case. The result is stored only if the pidfd shows the process
 * alive after the last read, so openTask must pin it first.
 */
#include "platform/process/read_process_token.h"

#include <errno.h>

#include <string>

#include "platform/process/process_files.h"
#include "platform/process/process_info.h"

namespace cordwell::platform {
namespace {

constexpr uint32_t unsetAuditId = 0xFFFFFFFFu;

// loginuid and sessionid read 4294967295 while unset; a kernel without audit has neither.
uint32_t auditValue(const std::string& text) {
  // Preset so that empty text, as from a missing file, yields the unset id if parseUnsigned leaves
  // it alone.
  uint64_t value = unsetAuditId;
  parseUnsigned(text, value);
  return static_cast<uint32_t>(value);
}

uint32_t auditValue(int pid, const char* leaf) {
  std::string text;
  if (!readProcFile(pid, leaf, text)) text.clear();
  return auditValue(text);
}

// Without PIDFD_GET_INFO the credentials come from /proc/<pid>/status.
int credentialsFromStatus(int pid, ProcessToken& out) {
  std::string status;
  uint32_t uids[4];
  uint32_t gids[4];
  if (!readProcFile(pid, "status", status)) return errno;
  if (!statusFields(status, "Uid", uids) || !statusFields(status, "Gid", gids)) return EIO;
  // The status line lists the real id, then the effective one: "1000 0 0 0" gives euid 0 and ruid
  // 1000.
  out.words[1] = uids[1];
  out.words[2] = gids[1];
  out.words[3] = uids[0];
  out.words[4] = gids[0];
  out.words[5] = static_cast<uint32_t>(pid);
  return 0;
}

}  // namespace

PidFd openTask(int pid) {
  PidFd task = openPidFd(pid);
  if (task && pidFdExited(task)) {
    errno = ESRCH;
    return PidFd{};
  }
  return task;
}

ProcessToken processTokenFrom(const PidFdInfo& info, uint32_t version, const std::string& loginuid,
                          const std::string& sessionid) {
  ProcessToken token;
  token.words = {auditValue(loginuid), info.euid, info.egid, info.ruid, info.rgid,
                 info.pid, auditValue(sessionid), version};
  return token;
}

int readProcessToken(const PidFd& task, int pid, ProcessToken& out) {
  ProcessToken token;
  PidFdInfo info;
  if (pidFdInfo(task, info)) {
    token.words[1] = info.euid;
    token.words[2] = info.egid;
    token.words[3] = info.ruid;
    token.words[4] = info.rgid;
    token.words[5] = info.pid;
  } else if (errno == ESRCH) {
    // No fallback here: the process is gone, and its pid number may already name another.
    return ESRCH;
  } else if (int error = credentialsFromStatus(pid, token); error != 0) {
    return error;
  }
  token.words[0] = auditValue(pid, "loginuid");
  token.words[6] = auditValue(pid, "sessionid");
  if (!pidFdVersion(task, token.words[7])) {
    uint32_t status = 0;
    uint64_t startTicks = 0;
    if (!processStat(pid, status, startTicks)) return errno;
    // Keeps the low 32 bits, so 4294967297 ticks become 1.
    token.words[7] = static_cast<uint32_t>(startTicks);
  }
  if (!pidFdAlive(task)) return ESRCH;
  out = token;
  return 0;
}

int processTokenOf(int pid, ProcessToken& out) {
  PidFd task = openTask(pid);
  if (!task) return errno;
  return readProcessToken(task, pid, out);
}

}  // namespace cordwell::platform
