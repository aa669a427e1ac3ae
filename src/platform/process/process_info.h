#pragma once
// What the kernel tells of a process: run state, effective user and start time.
#include <cstdint>

namespace cordwell::platform {

// Run states, numbered as the failure codes that name one report them.
enum ProcessStatus : uint32_t {
  statusIdle = 1,
  statusRunning = 2,
  statusSleeping = 3,
  statusStopped = 4,
  statusZombie = 5,
};

struct ProcessInfo {
  uint32_t status = 0;
  uint32_t euid = 0;
  uint64_t startTicks = 0;         // clock ticks after boot, as the kernel counts them
  uint64_t startSeconds = 0;       // since the Unix epoch
  uint64_t startMicroseconds = 0;  // within that second
};

// False with errno set: ESRCH when the pid has no /proc entry or the process went away
// while it was being read.
bool processInfo(int pid, ProcessInfo& out);

// Start ticks after boot as seconds and microseconds since the Unix epoch.
void startSinceEpoch(uint64_t startTicks, uint64_t& seconds, uint64_t& microseconds);
// Start ticks and run state from /proc/<pid>/stat alone; false with errno set.
bool processStat(int pid, uint32_t& status, uint64_t& startTicks);

}  // namespace cordwell::platform
