#pragma once
// The limits the root agent and the watch agent hold each other and the session to.
// Both must apply the same values, or one would act where the other still waits.
#include <cstdint>

namespace cordwell {

// A heartbeat older than this means its agent is gone or frozen.
inline constexpr uint64_t kHeartbeatLimitMs = 2000;
// Growth of the sleep gap beyond its baseline that counts as a sleep of the machine.
inline constexpr int64_t kSleepToleranceMs = 100;
// An initialised session outside the phase "running" without progress for this long ends.
inline constexpr uint64_t kNoProgressLimitMs = 300000;
// How long a group stop keeps killing before it gives up.
inline constexpr uint64_t kGroupStopLimitMs = 5000;

}  // namespace cordwell
