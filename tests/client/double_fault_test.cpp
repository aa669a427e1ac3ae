// What a session leaves behind when two of its processes die at once, and what the
// runner's reapers leave when a session ends: nothing past the next start, and no
// zombie waiting for pid 1.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>

#include "support/host_session.h"
#include "support/process_helpers.h"

namespace cordwell::test {
namespace {

constexpr int kWaitMs = 20000;

struct Agents {
  pid_t root = -1;
  pid_t watch = -1;
};

std::optional<Agents> awaitReady(HostedSession& session) {
  std::optional<std::string> line = readLine(session, kWaitMs);
  if (!line) return std::nullopt;
  nlohmann::json ready = nlohmann::json::parse(*line, nullptr, false);
  if (!ready.is_object() || ready.value("type", "") != "ready") return std::nullopt;
  return Agents{ready["nativePid"].get<pid_t>(), ready["watchPid"].get<pid_t>()};
}

// Ends the session as a host does, by closing Cordwell's input; its exit status.
int endSession(HostedSession& session) {
  closeInput(session);
  while (readLine(session, kWaitMs)) {
  }
  return waitExit(session, kWaitMs);
}

// Gone altogether: not even a zombie is left for anyone to collect.
bool collected(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST(DoubleFaultTest, TheNextSessionStartSweepsWhatTheFaultLeft) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  HostedSession first = startTestSession();
  std::optional<Agents> agents = awaitReady(first);
  ASSERT_TRUE(agents);
  std::string dir, label;
  ASSERT_TRUE(sessionOfAgent(agents->root, dir, label));

  // The watch agent and the client die together: the root agent ends its session on its
  // own, but no clean-up runs.
  ASSERT_EQ(kill(agents->watch, SIGKILL), 0);
  ASSERT_EQ(kill(first.pid, SIGKILL), 0);
  waitExit(first, kWaitMs);
  EXPECT_EQ(leftovers("", "", {agents->root}, kWaitMs), "") << "the root agent lives on";
  EXPECT_NE(leftovers(dir, label, {}, 0), "") << "nothing was left to sweep";

  HostedSession second = startTestSession();
  ASSERT_TRUE(awaitReady(second));
  // Swept before "ready": directory, job cgroups and reapers' cgroups, registry entries.
  EXPECT_EQ(leftovers(dir, label, {}, 0), "");
  EXPECT_EQ(endSession(second), 0);
}

TEST(DoubleFaultTest, TheAgentsReapersAreCollectedAsTheSessionEnds) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  HostedSession session = startTestSession();
  std::optional<Agents> agents = awaitReady(session);
  ASSERT_TRUE(agents);
  const pid_t client = session.pid;
  const pid_t reapers[] = {parentOf(agents->root), parentOf(agents->watch)};
  for (pid_t reaper : reapers) {
    ASSERT_GT(reaper, 1);
    EXPECT_NE(reaper, client) << "an agent is the client's own child";
  }

  EXPECT_EQ(endSession(session), 0);
  // Right as the client has exited, without waiting for pid 1.
  for (pid_t reaper : reapers) EXPECT_TRUE(collected(reaper)) << "reaper " << reaper << " lingers";
}

}  // namespace
}  // namespace cordwell::test
