#pragma once
// Milliseconds since boot of the continuous clock (counts during sleep) and of the
// absolute clock (stops during sleep), and the sleep gap between the two.
#include <cstdint>

namespace cordwell {

uint64_t clockMs(bool continuous);

// Milliseconds left of the continuous clock until `deadlineMs`; 0 once it has passed.
uint64_t msUntil(uint64_t deadlineMs);

// Baseline sleep gap for a watcher that starts now, and the current sleep gap. The
// machine slept since the baseline when sleepGap() > baseline + 100.
int64_t initialSleepGap();
int64_t sleepGap();

// Test seam: replaces the tick sources of this process (nanoseconds since boot);
// nullptr restores the kernel's clocks. Production code never calls it.
using TickSource = uint64_t (*)();
void replaceClockSource(TickSource continuous, TickSource absolute);

}  // namespace cordwell
