#include "platform/process/process_info.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/process/pidfd.h"
#include "platform/process/process_files.h"

namespace cordwell::platform {
namespace {

constexpr uint64_t exitingFlag = 0x4;  // PF_EXITING

// The state shown is the main thread's. A zombie main thread beside live threads is a
// process still running; a last thread already inside exit is a process that can never
// run again, a zombie in all but name.
uint32_t statusOf(char state, uint64_t flags, uint64_t threads) {
  bool lastThread = threads <= 1;
  if ((flags & exitingFlag) != 0 && lastThread) return statusZombie;
  switch (state) {
    case 'R':
      return statusRunning;
    case 'T':
    case 't':
      return statusStopped;
    case 'Z':
    case 'X':
      return lastThread ? statusZombie : statusRunning;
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

void startSinceEpoch(uint64_t startTicks, uint64_t& seconds, uint64_t& microseconds) {
  static const uint64_t ticksPerSecond = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  seconds = bootSeconds() + startTicks / ticksPerSecond;
  microseconds = (startTicks % ticksPerSecond) * 1000000 / ticksPerSecond;
}

bool processStat(int pid, uint32_t& status, uint64_t& startTicks) {
  std::string stat;
  // The main thread's own file: the same state, flags, thread count and start time as
  // the process's, without the kernel adding up the times of every thread first.
  std::string leaf = "task/" + std::to_string(pid) + "/stat";
  if (!readProcFile(pid, leaf.c_str(), stat)) return false;
  // The command name is in parentheses and may hold anything, ")" included. The fields
  // after it, counted from 1 for the pid: state 3, flags 9, threads 20, start time 22.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) {
    errno = EIO;
    return false;
  }
  char state = stat[close + 2];
  uint64_t fields[23] = {};
  const char* cursor = stat.c_str() + close + 2;
  for (int field = 4; field <= 22; ++field) {
    cursor = std::strchr(cursor, ' ');
    if (cursor == nullptr) {
      errno = EIO;
      return false;
    }
    ++cursor;
    fields[field] = std::strtoull(cursor, nullptr, 10);
  }
  status = statusOf(state, fields[9], fields[20]);
  startTicks = fields[22];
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
  startSinceEpoch(info.startTicks, info.startSeconds, info.startMicroseconds);
  out = info;
  return true;
}

}  // namespace cordwell::platform
