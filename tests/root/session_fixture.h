#pragma once
// A root session on one end of a socket pair, the test acting as the client session on
// the other end, with the shared record in memory and both clocks frozen under the
// test's control (this machine cannot be put to sleep).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "root/root_session.h"
#include "session/shared_session.h"

namespace cordwell::test {

class RootSessionTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kStartMs = 1000000;  // frozen clock: well past 300000 ms

  void SetUp() override;
  void TearDown() override;

  // Milliseconds of the frozen continuous clock; moving it moves the absolute clock too
  // unless `sleepMs` says the machine slept that long in between.
  uint64_t nowMs() const;
  void advanceClock(uint64_t ms, uint64_t sleepMs = 0);

  // Runs the session on its own thread and reads its ready message.
  void start();
  // Waits for run() to return; true when it did within the time limit.
  bool waitForRunEnd();

  void write(const std::string& bytes);
  // The next line from the session, parsed; nullopt when none came within the limit.
  std::optional<nlohmann::json> nextLine(int timeoutMs = 20000);
  // True when no line arrives within `ms`.
  bool quietFor(int ms);
  // Two request/reply round trips: the second request is read in a turn that began
  // after everything the test wrote before the call. A result, not an assertion inside,
  // so that the caller's ASSERT_TRUE stops the test where the session failed.
  [[nodiscard]] ::testing::AssertionResult answersTwoRequests();
  // The session's next line is its stopped message, with the given reason.
  [[nodiscard]] ::testing::AssertionResult stoppedWith(const std::string& reason);

  std::unique_ptr<SharedSession> record;
  std::unique_ptr<RootSession> session;
  int sessionFd = -1;
  int peerFd = -1;
  std::string received;
  std::thread runner;
  std::atomic<bool> runEnded{false};
  std::string runError;  // what escaped run(), if anything
};

}  // namespace cordwell::test
