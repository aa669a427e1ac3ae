#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "root/session_fixture.h"

namespace cordwell::test {
namespace {

TEST_F(RootSessionTest, ActiveOnlyWithALiveLeaseAndFreshHeartbeats) {
  struct Case {
    const char* name;
    bool initialized;
    uint64_t leaseFromNow;  // 0: no lease; else now + this - 1
    uint64_t watchAge;
    uint64_t rootAge;
    uint64_t sleptMs;
    bool expected;
  } cases[] = {
      {"live", true, 2, 2000, 2000, 0, true},
      {"no lease yet", true, 0, 0, 0, 0, false},
      {"lease at its deadline", true, 1, 0, 0, 0, false},
      {"not initialized", false, 2, 0, 0, 0, false},
      {"watch heartbeat stale", true, 2, 2001, 0, 0, false},
      {"root heartbeat stale", true, 2, 0, 2001, 0, false},
      {"slept", true, 2, 0, 0, 101, false},
  };
  for (const Case& c : cases) {
    // A fresh session for each case, its sleep baseline taken now.
    session = std::make_unique<RootSession>(*record, sessionFd);
    advanceClock(0, c.sleptMs);
    session->initialized = c.initialized;
    // A value of 1 puts the deadline at exactly now, which must already count as expired; 2 leaves
    // one millisecond and is live.
    record->leaseUntilMs = c.leaseFromNow == 0 ? 0 : nowMs() + c.leaseFromNow - 1;
    // The limit is inclusive: an age of 2000 is fresh, 2001 is stale.
    record->watchBeatMs = nowMs() - c.watchAge;
    record->rootBeatMs = nowMs() - c.rootAge;
    {
      std::lock_guard<std::mutex> lock(session->stateMutex);
      EXPECT_EQ(session->active(), c.expected) << c.name;
    }
  }
}

// A pair of connected sockets standing for one proxied connection; `far` sees the end
// of the stream once the session shuts `near` down.
struct Connection {
  int near = -1;
  int far = -1;
  Connection() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      near = pair[0];
      far = pair[1];
    }
  }
  ~Connection() {
    close(near);
    close(far);
  }
  bool cut() const {
    char byte;
    // Gives 0 only at end of stream; on an open stream with nothing to read it would block, not
    // return false.
    return read(far, &byte, 1) == 0;
  }
};

TEST_F(RootSessionTest, RevokeClosesTheGateAndCutsEveryConnection) {
  Connection first, second;
  session->connections = {first.near, second.near};
  {
    std::lock_guard<std::mutex> lock(session->stateMutex);
    session->revoke();
    EXPECT_FALSE(session->networkAllowed);
  }
  EXPECT_TRUE(first.cut());
  EXPECT_TRUE(second.cut());
}

TEST_F(RootSessionTest, StopCutsConnectionsAndTheListenerAndReportsOnce) {
  Connection proxied, listener;
  session->connections = {proxied.near};
  session->listenerFd = listener.near;
  session->stop("requested");
  ASSERT_TRUE(stoppedWith("requested"));
  EXPECT_TRUE(proxied.cut());
  EXPECT_TRUE(listener.cut());
  EXPECT_FALSE(session->networkAllowed);
  EXPECT_EQ(record->stopReported.load(), 1u);
  EXPECT_EQ(record->rootStopped.load(), 1u);
  session->stop("watchdog-lost");
  EXPECT_TRUE(quietFor(100));
}

}  // namespace
}  // namespace cordwell::test
