#include "root/session_fixture.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "base/host_values.h"
#include "base/local_socket.h"
#include "support/frozen_clock.h"
#include "support/json_lines.h"

namespace cordwell::test {

void RootSessionTest::SetUp() {
  // As in every mode of the program: a write to a vanished peer fails, it does not kill.
  signal(SIGPIPE, SIG_IGN);
  freezeClocks(kStartMs);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  sessionFd = pair[0];
  peerFd = pair[1];
  record = claimedRecord(kStartMs);
  record->watchPid = 4242;
  session = std::make_unique<RootSession>(*record, sessionFd);
}

void RootSessionTest::TearDown() {
  if (runner.joinable()) {
    // A test that failed early: hang the channel up under the session.
    shutdown(sessionFd, SHUT_RDWR);
    // Joined before the closes below, because run() may still be using sessionFd.
    runner.join();
  }
  if (peerFd >= 0) close(peerFd);
  close(sessionFd);
  thawClocks();
}

uint64_t RootSessionTest::nowMs() const { return frozenNowMs(); }

void RootSessionTest::advanceClock(uint64_t ms, uint64_t sleepMs) { advanceClocks(ms, sleepMs); }

void RootSessionTest::start() {
  runner = std::thread([this] {
    try {
      session->run();
    } catch (const std::exception& failure) {
      runError = failure.what();
    } catch (const ProtocolFault& fault) {
      runError = fault.code;
    }
    // Set last: whoever sees true here can read runError without a lock.
    runEnded = true;
  });
  std::optional<nlohmann::json> ready = nextLine();
  ASSERT_TRUE(ready.has_value());
  ASSERT_EQ((*ready)["type"], "ready");
}

bool RootSessionTest::waitForRunEnd() {
  // Uses the real clock; the frozen one would not move while this loop waits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!runEnded && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The thread stays joinable after a timeout, which leaves it to TearDown to unblock and join.
  if (!runEnded) return false;
  runner.join();
  return true;
}

void RootSessionTest::write(const std::string& bytes) {
  ASSERT_TRUE(writeAll(peerFd, bytes.data(), bytes.size()));
}

std::optional<nlohmann::json> RootSessionTest::nextLine(int timeoutMs) {
  return nextJsonLine(peerFd, received, timeoutMs);
}

bool RootSessionTest::quietFor(int ms) { return !nextLine(ms).has_value(); }

::testing::AssertionResult RootSessionTest::answersTwoRequests() {
  for (const char* id : {"alive-1", "alive-2"}) {
    std::string request = nlohmann::json{{"id", id}, {"command", "status"}}.dump() + "\n";
    if (!writeAll(peerFd, request.data(), request.size())) {
      return ::testing::AssertionFailure() << "could not write " << id;
    }
    std::optional<nlohmann::json> reply = nextLine();
    if (!reply) return ::testing::AssertionFailure() << "no reply to " << id;
    if ((*reply)["id"] != id) return ::testing::AssertionFailure() << "not the reply to " << id << ": " << reply->dump();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult RootSessionTest::stoppedWith(const std::string& reason) {
  std::optional<nlohmann::json> line = nextLine();
  if (!line) return ::testing::AssertionFailure() << "no stopped message";
  if ((*line)["type"] != "stopped" || (*line)["reason"] != reason || !(*line)["processesStopped"].is_boolean()) {
    return ::testing::AssertionFailure() << "not stopped with " << reason << ": " << line->dump();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace cordwell::test
