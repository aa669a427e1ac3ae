#pragma once
// A root session whose proxy listener runs for real, seen from both ends: the test is
// the browser (a client of the listener) and provides the upstream. The session has a
// live lease under a frozen clock, and no run loop: the test changes the gate itself.
#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "root/root_session.h"
#include "session/shared_session.h"
#include "support/loopback_listener.h"

namespace cordwell::test {

// Everything until the end of the stream (or a reset); false on a time-out.
bool readToEnd(int fd, std::string& out, int timeoutMs = 20000);
// Whether the peer ends the stream within `timeoutMs` (bytes before the end are read
// and dropped).
bool endsWithin(int fd, int timeoutMs);

class ProxyRelayTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kStartMs = 1000000;

  void SetUp() override;
  void TearDown() override;

  // Opens the session's listener towards `upstreamPort` and starts its thread.
  void openListener(int upstreamPort);
  // Runs a command as the control channel would.
  nlohmann::json command(const nlohmann::json& request);
  // The open relay descriptors, as "status" counts them.
  size_t sockets();
  // Waits until "status" counts `count` sockets; false after the time limit.
  bool socketsBecome(size_t count, int timeoutMs = 20000);
  void advanceClock(uint64_t ms);

  std::unique_ptr<SharedSession> record;
  std::unique_ptr<RootSession> session;
  int controlFd = -1;
  int hostFd = -1;
  int listenerPort = 0;
};

}  // namespace cordwell::test
