#include "root/command_fixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/cgroup/cgroup_tree.h"
#include "platform/text/base64.h"
#include "support/own_cgroup.h"
#include "support/process_helpers.h"

namespace cordwell::test {
namespace {

// Sessions whose proxy threads ran are kept for the process's life, as the agent keeps
// its one session: a detached thread may still be on its way out when a test ends.
std::vector<void*>* const retired = new std::vector<void*>;  // never freed: stays reachable

}  // namespace

void SessionCommandTest::SetUp() {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  ASSERT_NO_FATAL_FAILURE(enterOwnCgroup("command", cgroup, originalCgroup));
  RootSessionTest::SetUp();
  for (int i = 0; i < 32; ++i) token.push_back(static_cast<char>(0xA0 + i));
  pipeListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(pipeListener, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::string path = dir / "cdp.sock";
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(pipeListener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(pipeListener, 4), 0);
}

void SessionCommandTest::TearDown() {
  // Ending run() stops the session, which shuts the proxy listener down and so ends
  // its thread. The listener itself stays open, as in the agent: the thread may still
  // be on its way out of the failed accept.
  RootSessionTest::TearDown();
  if (session && session->dataFd >= 0) close(session->dataFd);
  if (session && session->listenerFd >= 0) {
    retired->push_back(session.release());
    retired->push_back(record.release());
  }
  if (pipeConnection >= 0) close(pipeConnection);
  if (pipeListener >= 0) close(pipeListener);
  if (!cgroup.empty()) {
    leaveOwnCgroup(cgroup, originalCgroup);
    EXPECT_EQ(platform::removeCgroupTree(cgroup, 20000), 0);
  }
}

nlohmann::json SessionCommandTest::ask(nlohmann::json request) {
  // Appended to a string: GCC 12 at -O3 wrongly warns (-Wrestrict) when a literal is prepended.
  std::string id = std::string("r") + std::to_string(++nextId);
  request["id"] = id;
  write(request.dump() + "\n");
  std::optional<nlohmann::json> reply = nextLine();
  if (!reply) {
    ADD_FAILURE() << "no reply to " << request.dump();
    return nlohmann::json::object();
  }
  EXPECT_EQ((*reply)["id"], id) << reply->dump();
  return *reply;
}

nlohmann::json SessionCommandTest::result(const nlohmann::json& request) {
  nlohmann::json reply = ask(request);
  EXPECT_EQ(reply["ok"], true) << request.dump() << " -> " << reply.dump();
  return reply["result"];
}

std::string SessionCommandTest::rejection(const nlohmann::json& request) {
  nlohmann::json reply = ask(request);
  if (reply["ok"] == true) return "ok";
  EXPECT_EQ(reply["code"], "MAC_GUARD_REJECTED") << reply.dump();
  return reply["detail"].is_string() ? reply["detail"].get<std::string>() : "<null>";
}

nlohmann::json SessionCommandTest::initRequest(int upstreamPort) const {
  return {{"command", "init"},
          {"executable", "/bin/sh"},
          {"upstreamPort", upstreamPort},
          {"dataPipeName", dir / "cdp.sock"},
          {"dataPipeToken", platform::base64Encode(token.data(), token.size())}};
}

int SessionCommandTest::init(int upstreamPort) {
  nlohmann::json reply = result(initRequest(upstreamPort));
  pipeConnection = accept4(pipeListener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(pipeConnection, 0);
  std::string first(32, '\0');
  size_t got = 0;
  while (got < first.size()) {
    ssize_t n = read(pipeConnection, first.data() + got, first.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(first, token) << "the token must be the first bytes on the data pipe";
  return reply["port"].get<int>();
}

nlohmann::json SessionCommandTest::lease(int64_t remainingMs, int64_t sequence) {
  std::string ticket = result({{"command", "ticket"}})["ticket"];
  return ask({{"command", "grant"},
              {"ticket", ticket},
              {"sequence", sequence},
              {"remainingMs", remainingMs}});
}

void SessionCommandTest::advanceKeepingWatch(uint64_t ms) {
  while (ms > 0) {
    uint64_t step = ms < 1000 ? ms : 1000;
    record->watchBeatMs = nowMs();
    advanceClock(step);
    ms -= step;
  }
  record->watchBeatMs = nowMs();
}

}  // namespace cordwell::test
