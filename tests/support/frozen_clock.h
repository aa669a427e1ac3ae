#pragma once
// The program's two clocks replaced by ones that a test moves by hand: a lease, a
// heartbeat or a sleep of the machine (which cannot be put to sleep here) passes at once.
#include <cstdint>
#include <memory>

#include "session/shared_session.h"

namespace cordwell::test {

// Both clocks stand at `ms` from now on, until thawClocks().
void freezeClocks(uint64_t ms);
// The continuous clock moves on by `ms` plus `sleepMs`, the absolute one by `ms`: the
// machine slept `sleepMs` in between.
void advanceClocks(uint64_t ms, uint64_t sleepMs = 0);
// Milliseconds of the frozen continuous clock.
uint64_t frozenNowMs();
// The kernel's clocks again.
void thawClocks();

// The shared record of a session that has just claimed it: both heartbeats at `nowMs`,
// no lease yet.
std::unique_ptr<SharedSession> claimedRecord(uint64_t nowMs);

}  // namespace cordwell::test
