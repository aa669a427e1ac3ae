#include "platform/process_info.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/pidfd.h"
#include "platform/process_files.h"

namespace cordwell::platform {
namespace {

uint32_t statusOf(char state) {
  switch (state) {
    case 'R':
      return statusRunning;
    case 'T':
    case 't':
      return statusStopped;
    case 'Z':
    case 'X':
      return statusZombie;
    default:
      return statusSleeping;  // S, D, I, W, P: waiting in one way or another
  }
}

// Boot time in seconds since the epoch, read once: start times computed from it stay the
// same for every read made by this process.
uint64_t bootSeconds() {
  static const uint64_t seconds = [] {
    std::string stat;
    uint64_t value = 0;
    if (!readWholeFile("/proc/stat", stat)) return value;
    size_t at = stat.find("\nbtime ");
    if (at != std::string::npos) parseUnsigned(stat.substr(at + 7, 24), value);
    return value;
  }();
  return seconds;
}

}  // namespace

bool processStat(int pid, uint32_t& status, uint64_t& startTicks) {
  std::string stat;
  if (!readProcFile(pid, "stat", stat)) return false;
  // The command name is in parentheses and may hold anything, ")" included.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) {
    errno = EIO;
    return false;
  }
  const char* cursor = stat.c_str() + close + 2;
  status = statusOf(*cursor);
  // starttime is the 22nd field; the state is the 3rd.
  for (int field = 3; field < 22; ++field) {
    cursor = std::strchr(cursor, ' ');
    if (cursor == nullptr) {
      errno = EIO;
      return false;
    }
    ++cursor;
  }
  char* end = nullptr;
  startTicks = std::strtoull(cursor, &end, 10);
  if (end == cursor) {
    errno = EIO;
    return false;
  }
  return true;
}

bool processInfo(int pid, ProcessInfo& out) {
  PidFd process = openPidFd(pid);
  if (!process) return false;
  ProcessInfo info;
  if (!processStat(pid, info.status, info.startTicks)) return false;
  PidFdInfo kernel;
  if (pidFdInfo(process, kernel)) {
    info.euid = kernel.euid;
  } else {
    if (errno == ESRCH) return false;
    std::string status;
    uint32_t uids[4];
    if (!readProcFile(pid, "status", status)) return false;
    if (!statusFields(status, "Uid", uids)) {
      errno = EIO;
      return false;
    }
    info.euid = uids[1];
  }
  // Still the pinned process after every read, so the pid was never reused meanwhile.
  if (pidFdSignal(process, 0) != 0 && errno != EPERM) return false;
  static const uint64_t ticksPerSecond = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  info.startSeconds = bootSeconds() + info.startTicks / ticksPerSecond;
  info.startMicroseconds = (info.startTicks % ticksPerSecond) * 1000000 / ticksPerSecond;
  out = info;
  return true;
}

}  // namespace cordwell::platform
