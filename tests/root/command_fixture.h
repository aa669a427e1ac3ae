#pragma once
// A root session as in RootSessionTest, with a host that listens on a data pipe in a
// private directory, as the desktop application does before "init".
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "root/session_fixture.h"
#include "support/temp_dir.h"

namespace cordwell::test {

class SessionCommandTest : public RootSessionTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sends `request` with a fresh id and returns the reply.
  nlohmann::json ask(nlohmann::json request);
  // The reply's result, failing the test on a failure reply.
  nlohmann::json result(const nlohmann::json& request);
  // The detail of the failure reply; "ok" when the command succeeded.
  std::string rejection(const nlohmann::json& request);

  // An "init" request that succeeds, with the given upstream port.
  nlohmann::json initRequest(int upstreamPort = 1080) const;
  // Runs "init", accepts the data pipe and checks the token arrived first; returns
  // the listener's port.
  int init(int upstreamPort = 1080);
  // "ticket" then "grant"; returns the grant's reply.
  nlohmann::json lease(int64_t remainingMs, int64_t sequence = 7);
  // Reads session state as the session's other threads do, under its lock: the run
  // loop writes it on its own thread.
  template <typename Read>
  auto locked(Read read) {
    std::lock_guard<std::mutex> lock(session->stateMutex);
    return read();
  }
  // Moves the frozen clock in steps that keep the watch heartbeat fresh.
  void advanceKeepingWatch(uint64_t ms);

  TempDir dir;
  // A cgroup of the test's own, as the agent runs in its job's: "init" makes the browser's
  // cgroups below the one it runs in.
  std::string cgroup;
  std::string originalCgroup;
  std::string token;  // 32 raw bytes
  int pipeListener = -1;
  int pipeConnection = -1;
  int nextId = 0;
};

}  // namespace cordwell::test
