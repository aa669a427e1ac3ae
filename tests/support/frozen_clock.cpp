/*
 * Holds two hand-moved clock values and installs functions that return them as the program's clock
 * source. They are atomic, so other threads can read the time while a test moves it.
 */
#include "support/frozen_clock.h"

#include <atomic>

#include "base/clock.h"

namespace cordwell::test {
namespace {

std::atomic<uint64_t> continuousNs{0};
std::atomic<uint64_t> absoluteNs{0};

uint64_t frozenContinuous() { return continuousNs.load(); }
uint64_t frozenAbsolute() { return absoluteNs.load(); }

}  // namespace

void freezeClocks(uint64_t ms) {
  continuousNs = ms * 1000000;
  absoluteNs = ms * 1000000;
  replaceClockSource(frozenContinuous, frozenAbsolute);
}

void advanceClocks(uint64_t ms, uint64_t sleepMs) {
  absoluteNs += ms * 1000000;
  // advanceClocks(1000, 5000) moves the absolute clock by 1000 ms and this one by 6000.
  continuousNs += (ms + sleepMs) * 1000000;
}

uint64_t frozenNowMs() { return continuousNs.load() / 1000000; }

void thawClocks() { replaceClockSource(nullptr, nullptr); }

std::unique_ptr<SharedSession> claimedRecord(uint64_t nowMs) {
  auto record = std::make_unique<SharedSession>();
  record->magic = kSharedSessionMagic;
  record->watchBeatMs = nowMs;
  record->rootBeatMs = nowMs;
  return record;
}

}  // namespace cordwell::test
