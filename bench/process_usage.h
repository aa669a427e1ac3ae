#pragma once
// What a process has used so far, read from /proc: its CPU time and its proportional
// share of memory.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace cordwell::bench {

// User plus system time of the whole process, in clock ticks; nothing when gone.
std::optional<uint64_t> cpuTicks(pid_t pid);
// Clock ticks as seconds.
double tickSeconds(uint64_t ticks);
// Its proportional set size (Pss of smaps_rollup) in KiB; nothing when gone.
std::optional<uint64_t> pssKiB(pid_t pid);

}  // namespace cordwell::bench
