#pragma once
// A root session object, initialised by hand, with the test in its own cgroup as the
// session's coalition: the test plays the client session on the control channel and
// the host on the data pipe, and the launched fake browser and everything it starts are
// killed with the cgroup at the end.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "root/root_session.h"
#include "session/shared_session.h"
#include "support/temp_dir.h"

namespace cordwell::test {

class LaunchSessionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Keeps the heartbeats fresh, as a live session would (the lease, set once, is long).
  void keepAlive();
  // Hands `request` (given an "id") to the session and returns the next control line.
  nlohmann::json command(nlohmann::json request);
  // Hands a request to message() without waiting for a reply.
  void post(nlohmann::json request);
  std::optional<nlohmann::json> nextLine(int timeoutMs = 20000);
  bool controlQuietFor(int ms);
  // Exactly `count` bytes from the host's end of the data pipe, or fewer on a time-out.
  std::string readData(size_t count, int timeoutMs = 20000);
  bool dataQuietFor(int ms);

  // Makes the browser's namespaces as "init" does, so that launches run in them (the
  // listener stays where SetUp made it).
  void makeNamespaces();
  // "launch" with the fake browser recording into `record()`, its directory granted.
  nlohmann::json launch(nlohmann::json arguments, bool cdpPipe);
  std::string browserDir() const { return dir / "browser"; }
  std::string record() const { return browserDir() + "/record"; }
  uint16_t listenerPort() const;

  TempDir dir;
  std::string cgroup;
  std::string originalCgroup;
  std::unique_ptr<SharedSession> shared;
  std::unique_ptr<RootSession> session;
  int controlPeer = -1;
  int dataPeer = -1;
  bool relayStarted = false;  // a cdp-closed is still to come before the session may go
  bool cdpClosedSeen = false;
  std::string pending;
  int nextId = 0;
};

}  // namespace cordwell::test
