#pragma once
// The kernel's two boot-based clocks, in nanoseconds.
#include <cstdint>

namespace cordwell::platform {

// Counts while the machine sleeps (CLOCK_BOOTTIME).
uint64_t continuousNanoseconds();
// Stops while the machine sleeps (CLOCK_MONOTONIC).
uint64_t absoluteNanoseconds();

// Ticks are nanoseconds here: numer/denom is 1/1.
struct Timebase {
  uint32_t numer = 1;
  uint32_t denom = 1;
};
Timebase timebase();

}  // namespace cordwell::platform
