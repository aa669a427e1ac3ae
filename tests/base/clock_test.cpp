/*
 * Checks the millisecond clocks and the sleep gap, first on the clocks in place by default, then
 * on two simulated nanosecond counters that a fixture installs before each of its tests. Advancing
 * the awake counter moves both clocks; advancing the asleep one moves only the continuous clock
 * and so widens the gap.
 */
#include <time.h>

#include <atomic>
#include <cstdint>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace cordwell {
namespace {

TEST(Clock, NoSleepNeverRaisesTheGapAboveTheBaselinePlusOne) {
  int64_t baseline = initialSleepGap();
  for (int i = 0; i < 200000; ++i) {
    int64_t gap = sleepGap();
    ASSERT_LE(gap, baseline + 1) << "sample " << i;
  }
}

TEST(Clock, ContinuousClockIsNeverBehindTheAbsoluteOne) {
  // Read first, so that time passing between the two reads can only favour the continuous clock.
  uint64_t absolute = clockMs(false);
  uint64_t continuous = clockMs(true);
  EXPECT_GE(continuous, absolute);
  uint64_t later = clockMs(true);
  EXPECT_GE(later, continuous);
}

// Simulated clocks: the continuous one runs ahead of the absolute one by the time the
// machine spent asleep.
std::atomic<uint64_t> awakeNs{0};
std::atomic<uint64_t> asleepNs{0};
uint64_t simulatedContinuous() { return awakeNs.load() + asleepNs.load(); }
uint64_t simulatedAbsolute() { return awakeNs.load(); }

class SimulatedClock : public testing::Test {
 protected:
  void SetUp() override {
    awakeNs = 5'000'000'000'123ull;
    asleepNs = 0;
    replaceClockSource(simulatedContinuous, simulatedAbsolute);
  }
  void TearDown() override { replaceClockSource(nullptr, nullptr); }
};

TEST_F(SimulatedClock, ASleepOfTwoHundredMillisecondsShowsInTheGap) {
  int64_t baseline = initialSleepGap();
  EXPECT_EQ(baseline, 0);
  awakeNs += 50'000'000;
  EXPECT_EQ(sleepGap(), baseline);
  asleepNs += 200'000'000;
  EXPECT_GT(sleepGap(), baseline + 100);
  EXPECT_EQ(sleepGap(), 200);
}

TEST_F(SimulatedClock, AShortSleepStaysUnderTheThreshold) {
  int64_t baseline = initialSleepGap();
  // 99 ms stays within the 100 ms that the watch agent tolerates.
  asleepNs += 99'000'000;
  EXPECT_LE(sleepGap(), baseline + 100);
}

TEST_F(SimulatedClock, MillisecondsRoundDown) {
  awakeNs = 1'999'999;
  EXPECT_EQ(clockMs(false), 1u);
  // The continuous sum is now 2,000,000 ns, exactly 2 ms.
  asleepNs = 1;
  EXPECT_EQ(clockMs(true), 2u);
  // Large counts keep full precision: no overflow in the conversion.
  awakeNs = 18'446'744'073'709'551'615ull;
  // The awake counter holds the largest 64-bit value, so even one nanosecond asleep would wrap the
  // continuous sum to 0.
  asleepNs = 0;
  EXPECT_EQ(clockMs(false), 18'446'744'073'709ull);
}

}  // namespace
}  // namespace cordwell
