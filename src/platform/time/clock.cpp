/*
 * Folds a kernel clock's seconds and nanoseconds into one unsigned 64-bit count.
 */
#include "platform/time/clock.h"

#include <time.h>

namespace cordwell::platform {
namespace {

uint64_t read(clockid_t id) {
  struct timespec now {};
  clock_gettime(id, &now);
  // Seconds are widened before the multiplication: 2 s and 5 ns give 2000000005.
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

uint64_t continuousNanoseconds() { return read(CLOCK_BOOTTIME); }
uint64_t absoluteNanoseconds() { return read(CLOCK_MONOTONIC); }
Timebase timebase() { return Timebase{}; }

}  // namespace cordwell::platform
