#pragma once
// What a process has used so far, read from /proc: its CPU time and its proportional
// share of memory.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace cordwell::bench {

// Time on a CPU of every thread the process has now, in nanoseconds (the scheduler's own
// count, not 10 ms ticks: an idle agent's share is a fraction of a tick per second);
// nothing when gone. Threads that have ended no longer count, so read it twice across a
// period in which the process keeps its threads.
std::optional<uint64_t> cpuNanoseconds(pid_t pid);
// The period at which the root and watch agents turn.
inline constexpr int kAgentTurnMs = 20;

// A child process that only wakes every `periodMs` and does nothing else: the floor of
// what a loop that turns at that period costs on this machine, measured beside an
// agent's turns. Killed and reaped when destroyed.
struct WakeLoop {
  explicit WakeLoop(int periodMs);
  WakeLoop(const WakeLoop&) = delete;
  WakeLoop& operator=(const WakeLoop&) = delete;
  ~WakeLoop();
  pid_t pid = -1;
};

// Its proportional set size (Pss of smaps_rollup) in KiB; nothing when gone.
std::optional<uint64_t> pssKiB(pid_t pid);

}  // namespace cordwell::bench
