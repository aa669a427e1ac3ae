/*
 * Checks when the session's run loop ends by itself, with each limit tried on both sides. A test
 * sets a timestamp in the shared record or moves the test clock, then expects either ordinary
 * replies or a stop with a given reason. State on the session object is set before start(), while
 * no loop is running yet to read it.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "root/session_fixture.h"

namespace cordwell::test {
namespace {

TEST_F(RootSessionTest, WatchHeartbeatMayBeTwoSecondsOldButNotMore) {
  start();
  record->watchBeatMs = nowMs() - 2000;
  ASSERT_TRUE(answersTwoRequests());
  record->watchBeatMs = nowMs() - 2001;
  ASSERT_TRUE(stoppedWith("watchdog-lost"));
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_EQ(runError, "");
  EXPECT_EQ(record->rootStopped.load(), 1u);
}

TEST_F(RootSessionTest, SleepOfMoreThanAHundredMillisecondsStops) {
  start();
  advanceClock(0, 100);
  ASSERT_TRUE(answersTwoRequests());
  // The loop has taken turns since the first 100 ms, yet this 1 ms still counts on top: 101
  // exceeds the limit, so slept time adds up across turns.
  advanceClock(0, 1);
  ASSERT_TRUE(stoppedWith("system-sleep"));
  ASSERT_TRUE(waitForRunEnd());
}

TEST_F(RootSessionTest, LeaseExpiresAtItsDeadline) {
  start();
  // No lease yet: never expires, however much time passes.
  advanceClock(1500);
  // Keeps the heartbeat's age, now up by 1500 of its 2000 ms, out of the lease checks.
  record->watchBeatMs = nowMs();
  ASSERT_TRUE(answersTwoRequests());
  record->leaseUntilMs = nowMs() + 1;
  ASSERT_TRUE(answersTwoRequests());
  // A deadline equal to the current time has already expired; one 1 ms ahead has not.
  record->leaseUntilMs = nowMs();
  ASSERT_TRUE(stoppedWith("lease-expired"));
  ASSERT_TRUE(waitForRunEnd());
}

TEST_F(RootSessionTest, StalledOnceAtTwoMinutesAndStoppedAtFive) {
  session->initialized = true;
  record->progressMs = nowMs() - 119999;
  start();
  ASSERT_TRUE(answersTwoRequests());
  record->progressMs = nowMs() - 120000;
  std::optional<nlohmann::json> stalled = nextLine();
  ASSERT_TRUE(stalled.has_value());
  EXPECT_EQ(*stalled, (nlohmann::json{{"type", "stalled"}, {"phase", "preparing"}}));
  // Many more turns of the same stall: the replies come with no second stalled message.
  ASSERT_TRUE(answersTwoRequests());
  // Changing progressMs without getting back under 120000 ms is still the same stall, so nothing
  // new is sent.
  record->progressMs = nowMs() - 299999;
  ASSERT_TRUE(answersTwoRequests());
  record->progressMs = nowMs() - 300000;
  ASSERT_TRUE(stoppedWith("no-progress"));
  ASSERT_TRUE(waitForRunEnd());
}

TEST_F(RootSessionTest, RunningPhaseIsNeverStalled) {
  session->initialized = true;
  session->phase = "running";
  // Past both the 120000 and 300000 limits, so only the phase prevents a message or a stop.
  record->progressMs = nowMs() - 400000;
  start();
  ASSERT_TRUE(answersTwoRequests());
  ASSERT_TRUE(answersTwoRequests());
}

TEST_F(RootSessionTest, ProgressIsNotWatchedBeforeInit) {
  record->progressMs = 0;
  start();
  ASSERT_TRUE(answersTwoRequests());
}

TEST_F(RootSessionTest, HalfClosedControlChannelStopsWithControlClosed) {
  start();
  ASSERT_EQ(shutdown(peerFd, SHUT_WR), 0);
  ASSERT_TRUE(stoppedWith("control-closed"));
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_EQ(record->stopReported.load(), 1u);
  EXPECT_EQ(record->rootStopped.load(), 1u);
}

TEST_F(RootSessionTest, VanishedClientStillStopsAndMarksTheRecord) {
  start();
  close(peerFd);
  peerFd = -1;
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_EQ(runError, "");
  EXPECT_EQ(record->rootStopped.load(), 1u);
  // With the peer gone the stop counts as unreported, though rootStopped is still set.
  EXPECT_EQ(record->stopReported.load(), 0u);
  std::lock_guard<std::mutex> lock(session->stateMutex);
  EXPECT_TRUE(session->stopping);
  EXPECT_FALSE(session->networkAllowed);
}

}  // namespace
}  // namespace cordwell::test
