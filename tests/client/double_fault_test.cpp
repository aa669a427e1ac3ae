// What a session leaves behind when two of its processes die at once: nothing past the
// next start; and where the agents run: outside the host's process tree, their reapers
// leaving no zombie behind.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/process_ids.h"
#include "support/fake_browser_record.h"
#include "support/host_session.h"
#include "support/process_helpers.h"
#include "support/temp_dir.h"
#include "support/user_host.h"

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

// The watch agent and the client die together: the root agent ends its session on its
// own, but no clean-up runs. True with the session's directory and label once its root
// agent is gone and something of it is left to sweep.
bool sessionLeftBehind(std::string& dir, std::string& label) {
  HostedSession first = startTestSession();
  std::optional<Agents> agents = awaitReady(first);
  if (!agents || !sessionOfAgent(agents->root, dir, label)) {
    ADD_FAILURE() << "the first session did not start";
    return false;
  }
  kill(agents->watch, SIGKILL);
  kill(first.pid, SIGKILL);
  waitExit(first, kWaitMs);
  EXPECT_EQ(leftovers("", "", {agents->root}, kWaitMs), "") << "the root agent lives on";
  return leftovers(dir, label, {}, 0) != "";
}

TEST(DoubleFaultTest, TheNextSessionStartSweepsWhatTheFaultLeft) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  // Any session start of the user sweeps, another test's beside this one too: the fault
  // is made again until its leftovers are seen before this test's own next start.
  std::string dir, label;
  bool left = false;
  for (int attempt = 0; attempt < 5 && !left && !HasFailure(); ++attempt) {
    left = sessionLeftBehind(dir, label);
  }
  ASSERT_TRUE(left) << "nothing was left to sweep";

  HostedSession second = startTestSession();
  ASSERT_TRUE(awaitReady(second));
  // Swept before "ready": directory, job cgroups and reapers' cgroups, registry entries.
  EXPECT_EQ(leftovers(dir, label, {}, 0), "");
  EXPECT_EQ(endSession(second), 0);
}

// A pid that named a process of this test a moment ago and names none now.
pid_t deadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

nlohmann::json configOf(const std::string& dir) {
  return nlohmann::json::parse(readFile(dir + "/config.json"), nullptr, false);
}

// Writes a session directory's configuration as any process of its user can: a file of
// the directory's owner, private to it.
void writeConfigAs(const std::string& dir, const std::string& name, const nlohmann::json& config) {
  struct stat owner {};
  ASSERT_EQ(stat(dir.c_str(), &owner), 0);
  writeFile(dir + "/" + name, config.dump(), 0600);
  ASSERT_EQ(chown((dir + "/" + name).c_str(), owner.st_uid, owner.st_gid), 0);
}

// Replaces a session directory's configuration in one step.
void forgeConfig(const std::string& dir, const nlohmann::json& config) {
  writeConfigAs(dir, "config.json.forged", config);
  ASSERT_EQ(rename((dir + "/config.json.forged").c_str(), (dir + "/config.json").c_str()), 0);
}

// Whether the session's root agent still answers a request.
bool answers(HostedSession& session) {
  if (!writeRequest(session, R"({"id":"alive","command":"ticket"})")) return false;
  std::optional<std::string> line = readLine(session, kWaitMs);
  if (!line) return false;
  nlohmann::json reply = nlohmann::json::parse(*line, nullptr, false);
  return reply.is_object() && reply.value("id", "") == "alive";
}

// Sessions run by root, or by an unprivileged user in its delegated subtree.
class PlantedSessionTest : public ::testing::TestWithParam<bool> {
 protected:
  std::string user() const { return GetParam() ? "daemon" : ""; }
  HostedSession start() const {
    return user().empty() ? startTestSession() : startDelegatedSession(user());
  }
};

TEST_P(PlantedSessionTest, APlantedCopyOfALiveSessionDoesNotGetItsAgentsBootedOut) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files as the sessions' user";
  HostedSession live = start();
  std::optional<Agents> liveAgents = awaitReady(live);
  ASSERT_TRUE(liveAgents);
  HostedSession other = start();
  std::optional<Agents> otherAgents = awaitReady(other);
  ASSERT_TRUE(otherAgents);
  std::string dir, label;
  ASSERT_TRUE(sessionOfAgent(liveAgents->root, dir, label));

  // Another process of the user plants a directory where the sweep looks, holding a copy
  // of the live session's configuration whose client is gone.
  // Beside the session's own directory, named as the sweep expects.
  std::string planted = dir.substr(0, dir.size() - 6) + "XXXXXX";
  ASSERT_NE(mkdtemp(planted.data()), nullptr);
  struct stat owner {};
  ASSERT_EQ(stat(dir.c_str(), &owner), 0);
  ASSERT_EQ(chown(planted.c_str(), owner.st_uid, owner.st_gid), 0);
  const nlohmann::json genuine = configOf(dir);
  ASSERT_TRUE(genuine.is_object());
  nlohmann::json copy = genuine;
  copy["clientPid"] = deadPid();
  writeConfigAs(planted, "config.json", copy);

  auto survives = [&](const char* when) {
    HostedSession next = start();
    ASSERT_TRUE(awaitReady(next)) << when;
    for (pid_t agent : {liveAgents->root, liveAgents->watch, otherAgents->root, otherAgents->watch}) {
      const char state = processState(agent);
      EXPECT_TRUE(state != 0 && state != 'Z') << when << ": agent " << agent << " was ended";
    }
    EXPECT_TRUE(answers(live)) << when;
    EXPECT_TRUE(answers(other)) << when;
    // What cannot be proved dead stays: the planted directory too.
    EXPECT_TRUE(std::filesystem::exists(dir + "/config.json")) << when;
    EXPECT_TRUE(std::filesystem::exists(planted + "/config.json")) << when;
    EXPECT_EQ(endSession(next), 0) << when;
  };
  survives("beside the live configuration");

  // The live session's own configuration forged too: no file says its client runs, yet
  // its agents' jobs do, and that alone keeps them.
  nlohmann::json forged = genuine;
  forged["clientPid"] = deadPid();
  forgeConfig(dir, forged);
  survives("with every configuration forged");
  forgeConfig(dir, genuine);

  std::filesystem::remove_all(planted);
  EXPECT_EQ(endSession(live), 0);
  EXPECT_EQ(endSession(other), 0);
  EXPECT_EQ(leftovers(dir, label, {liveAgents->root, liveAgents->watch}, kWaitMs), "");
}

INSTANTIATE_TEST_SUITE_P(ByRootAndByAUser, PlantedSessionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "User" : "Root";
                         });

// Whether `pid` is `ancestor` or has it among its ancestors, by the parent links of /proc.
bool descendsFrom(pid_t pid, pid_t ancestor) {
  for (int steps = 0; pid > 1 && steps < 64; ++steps) {
    if (pid == ancestor) return true;
    pid = parentOf(pid);
  }
  return false;
}

TEST(DoubleFaultTest, TheAgentsRunOutsideTheHostsProcessTree) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  // This test process plays the host: it adopts no orphan, as a host need not.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0), 0);
  HostedSession session = startTestSession();
  std::optional<Agents> agents = awaitReady(session);
  ASSERT_TRUE(agents);
  const pid_t reapers[] = {parentOf(agents->root), parentOf(agents->watch)};
  for (pid_t agent : {agents->root, agents->watch}) {
    EXPECT_FALSE(descendsFrom(agent, session.pid)) << "agent " << agent << " is the client's";
    EXPECT_FALSE(descendsFrom(agent, getpid())) << "agent " << agent << " is the host's";
  }
  for (pid_t reaper : reapers) ASSERT_GT(reaper, 1);

  // A host that ends its whole process tree (every descendant of this process) ends the
  // client, not the agents: the session ends as it does when the client is killed, and
  // the watch agent cleans up.
  std::string dir, label;
  ASSERT_TRUE(sessionOfAgent(agents->root, dir, label));
  std::vector<int> pids;
  ASSERT_TRUE(platform::allProcessIds(pids));
  for (int pid : pids) {
    if (pid != getpid() && descendsFrom(pid, getpid())) kill(pid, SIGKILL);
  }
  waitExit(session, kWaitMs);
  EXPECT_EQ(leftovers(dir, label, {agents->root, agents->watch}, kWaitMs), "");
  // The reapers, orphans from the start, are collected by whoever adopted them: no
  // zombie stays behind.
  for (pid_t reaper : reapers) {
    for (int turn = 0; turn < 200 && !collected(reaper); ++turn) usleep(50 * 1000);
    EXPECT_TRUE(collected(reaper)) << "reaper " << reaper << " lingers";
  }
}

}  // namespace
}  // namespace cordwell::test
