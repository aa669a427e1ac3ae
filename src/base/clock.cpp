/*
 * Turns tick counts into milliseconds for two clocks and derives the sleep gap from their
 * difference. Ticks come from a replaceable source or the platform clock, then go through a
 * timebase that is fetched once per process.
 */
#include "base/clock.h"

#include <atomic>
#include <mutex>

#include "platform/time/clock.h"

namespace cordwell {
namespace {

struct TimebaseValue {
  std::once_flag once;
  uint32_t numer = 1;
  uint32_t denom = 1;
};

TimebaseValue& timebase() {
  static TimebaseValue value;
  std::call_once(value.once, [] {
    platform::Timebase base = platform::timebase();
    value.numer = base.numer;
    // A zero denominator would make ticksToMs divide by zero.
    value.denom = base.denom == 0 ? 1 : base.denom;
  });
  return value;
}

std::atomic<TickSource> continuousSource{nullptr};
std::atomic<TickSource> absoluteSource{nullptr};

uint64_t continuousTicks() {
  TickSource source = continuousSource.load(std::memory_order_acquire);
  return source ? source() : platform::continuousNanoseconds();
}

uint64_t absoluteTicks() {
  TickSource source = absoluteSource.load(std::memory_order_acquire);
  return source ? source() : platform::absoluteNanoseconds();
}

uint64_t ticksToMs(uint64_t ticks) {
  const TimebaseValue& base = timebase();
  // The product is 128 bits wide because ticks times numer can exceed 64. With a 1/1 timebase,
  // 5999999 ticks give 5 ms.
  unsigned __int128 product = static_cast<unsigned __int128>(ticks) * base.numer;
  return static_cast<uint64_t>(product / base.denom / 1000000u);
}

}  // namespace

uint64_t clockMs(bool continuous) {
  return ticksToMs(continuous ? continuousTicks() : absoluteTicks());
}

// Reads the clocks in the opposite order to sleepGap(): a delay between reads widens this baseline
// but narrows the later gap, so it can't pass for sleep.
int64_t initialSleepGap() {
  uint64_t a = ticksToMs(absoluteTicks());
  uint64_t c = ticksToMs(continuousTicks());
  return static_cast<int64_t>(c - a);
}

int64_t sleepGap() {
  uint64_t c = ticksToMs(continuousTicks());
  uint64_t a = ticksToMs(absoluteTicks());
  return static_cast<int64_t>(c - a);
}

void replaceClockSource(TickSource continuous, TickSource absolute) {
  continuousSource.store(continuous, std::memory_order_release);
  absoluteSource.store(absolute, std::memory_order_release);
}

uint64_t msUntil(uint64_t deadlineMs) {
  uint64_t now = clockMs(true);
  // Compared first, since the unsigned subtraction would wrap.
  return now >= deadlineMs ? 0 : deadlineMs - now;
}

}  // namespace cordwell
