// Whole sessions, driven as the host drives them: the real Cordwell, its agents started
// by the launch-agent runner in cgroups of their own, real signals.
//
// The hostile starts need a root agent that misbehaves. This test program plays that
// part itself: run as "--root-session" by the runner, it follows the scenario that the
// test left in a file named after the client session's parent, this program's process
// running the test (the runner gives its jobs an environment of its own, so no variable
// reaches them; see FakeRootAgent below), while the client session under test runs in a
// forked child of it. Cordwell itself has no such switch.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/local_socket.h"
#include "client/client_session.h"
#include "ownership/coalition.h"
#include "ownership/identity.h"
#include "session/nonce_text.h"
#include "session/session_cleanup.h"
#include "session/session_directory.h"
#include "session/shared_session.h"
#include "support/host_session.h"
#include "support/process_helpers.h"
#include "watch/watch_agent.h"

namespace cordwell {
namespace {

using test::HostedSession;

constexpr const char* kScenarioPrefix = "/tmp/cordwell-fake-root-scenario-";
constexpr int kLineWaitMs = 20000;
constexpr int kExitWaitMs = 30000;
constexpr int kLeftoverWaitMs = 20000;

// ---- The test program as a launch agent --------------------------------------------

std::vector<std::string> ownArguments() {
  std::ifstream cmdline("/proc/self/cmdline");
  std::vector<std::string> arguments;
  std::string argument;
  while (std::getline(cmdline, argument, '\0')) arguments.push_back(argument);
  return arguments;
}

// Where the test that runs the client session as its child `testPid` leaves the scenario
// and the path of the report.
std::string scenarioFile(pid_t testPid) { return kScenarioPrefix + std::to_string(testPid); }

// The parent of `pid`, from its stat line; 0 when it is gone.
pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

struct Scenario {
  std::string name;
  std::string report;
};

// The scenario of the session in `dir`, found through its client session's parent.
Scenario scenarioOf(const std::string& dir) {
  nlohmann::json config = readConfig(dir);
  Scenario scenario;
  if (!config["clientPid"].is_number_integer()) return scenario;
  std::ifstream file(scenarioFile(parentOf(config["clientPid"].get<pid_t>())));
  std::getline(file, scenario.name);
  std::getline(file, scenario.report);
  return scenario;
}

[[noreturn]] void idleUntilKilled() {
  for (;;) pause();
}

// Claims the record exactly as a root agent does, so that only the proof differs.
bool claimLikeARootAgent(SharedSession& state) {
  Identity own;
  Coalition coalition;
  if (identityFor(getpid(), own) != live || !coalitionFor(getpid(), coalition)) return false;
  state.rootToken = own.token;
  state.coalition = coalition;
  state.rootBeatMs.store(clockMs(true));
  state.rootPid.store(getpid());
  return true;
}

void send(int fd, const void* data, size_t length) {
  if (!writeAll(fd, data, length)) _exit(3);
}

// Scenarios: "silent" never connects; "intruder" lets another process of the same user
// connect first; "last-byte" sends a proof whose last byte differs; "short" sends 31
// bytes and waits; "pieces" waits for the watch agent, sends the proof in pieces of 10
// and 22 bytes, then a ready line, and leaves when the channel closes.
[[noreturn]] void FakeRootAgent(const std::string& dir, const Scenario& given) {
  nlohmann::json config = readConfig(dir);
  const std::string& scenario = given.name;
  if (!given.report.empty()) {
    std::ofstream(given.report) << dir << "\n" << config["label"].get<std::string>() << "\n";
  }
  if (scenario == "silent") idleUntilKilled();
  Mapping state(dir + "/state", false);
  if (!claimLikeARootAgent(*state)) _exit(3);
  // The heartbeat stays fresh whatever the scenario, so the watch agent keeps out of it.
  std::thread([&state] {
    for (;;) {
      state->rootBeatMs.store(clockMs(true));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).detach();
  SessionNonce proof;
  if (!decodeNonce(config["nonce"].get<std::string>(), proof)) _exit(3);
  std::string control = dir + "/control.sock";
  if (scenario == "intruder") {
    int connected[2];
    if (pipe(connected) != 0) _exit(3);
    if (fork() == 0) {
      connectUnix(control);
      send(connected[1], "x", 1);
      idleUntilKilled();
    }
    char byte;
    if (read(connected[0], &byte, 1) != 1) _exit(3);
  }
  int fd = connectUnix(control);
  if (scenario == "last-byte") proof[31] ^= 0x01;
  if (scenario == "short") {
    send(fd, proof.data(), 31);
    idleUntilKilled();
  }
  if (scenario == "pieces") {
    // Ready only once the watch agent is, as a root agent is: a watch agent still
    // starting would find this agent already gone and have nobody to stop.
    for (int waited = 0; state->watchReady.load() == 0; ++waited) {
      if (waited == 1000) _exit(3);
      usleep(10 * 1000);
    }
    send(fd, proof.data(), 10);
    usleep(100 * 1000);
    send(fd, proof.data() + 10, 22);
    std::string ready = "{\"type\":\"ready\",\"protocol\":2}\n";
    send(fd, ready.data(), ready.size());
    char buffer[256];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    _exit(0);
  }
  send(fd, proof.data(), proof.size());
  idleUntilKilled();
}

// Takes over before any test runs when the runner started this program as one of a
// session's agents (or the watch agent started it as the clean-up).
class AgentRole : public ::testing::Environment {
 public:
  void SetUp() override {
    std::vector<std::string> arguments = ownArguments();
    if (arguments.size() != 3) return;
    const std::string& mode = arguments[1];
    const std::string& dir = arguments[2];
    try {
      if (mode == "--root-session") FakeRootAgent(dir, scenarioOf(dir));
      if (mode == "--watch-session") _exit(watchAgent(dir));
      if (mode == "--cleanup-session") _exit(cleanupSession(dir));
    } catch (...) {
      _exit(4);
    }
  }
};
[[maybe_unused]] ::testing::Environment* const kAgentRole =
    ::testing::AddGlobalTestEnvironment(new AgentRole);

// ---- Helpers ---------------------------------------------------------------------

nlohmann::json parse(const std::string& line) {
  return nlohmann::json::parse(line, nullptr, false);
}

std::vector<std::string> remainingLines(HostedSession& session) {
  std::vector<std::string> lines;
  while (auto line = test::readLine(session, kLineWaitMs)) lines.push_back(*line);
  return lines;
}

struct ReadySession {
  HostedSession host;
  pid_t rootPid = 0;
  pid_t watchPid = 0;
  std::string dir;
  std::string label;
};

// Starts the real Cordwell and reads its first line, which must be the ready message.
void startReady(ReadySession& s) {
  s.host = test::startTestSession();
  auto first = test::readLine(s.host, kLineWaitMs);
  ASSERT_TRUE(first.has_value());
  nlohmann::json ready = parse(*first);
  ASSERT_TRUE(ready.is_object()) << *first;
  EXPECT_EQ(ready["type"], "ready");
  EXPECT_EQ(ready["protocol"], 2);
  ASSERT_TRUE(ready["nativePid"].is_number_integer()) << *first;
  ASSERT_TRUE(ready["watchPid"].is_number_integer()) << *first;
  s.rootPid = ready["nativePid"].get<pid_t>();
  s.watchPid = ready["watchPid"].get<pid_t>();
  ASSERT_GT(s.rootPid, 0);
  ASSERT_GT(s.watchPid, 0);
  ASSERT_TRUE(test::sessionOfAgent(s.rootPid, s.dir, s.label));
}

// The last line: the client session's own report, or the root agent's relayed.
void expectLastStopLine(const std::vector<std::string>& lines, const std::string& reason) {
  ASSERT_FALSE(lines.empty());
  nlohmann::json last = parse(lines.back());
  EXPECT_EQ(last, (nlohmann::json{{"type", "stopped"}, {"reason", reason},
                                  {"processesStopped", true}}))
      << lines.back();
}

void expectNothingLeft(const ReadySession& s) {
  EXPECT_EQ(test::leftovers(s.dir, s.label, {s.rootPid, s.watchPid}, kLeftoverWaitMs), "");
}

// ---- Sessions that run ---------------------------------------------------------------

TEST(ClientSession, HostClosingInputStopsEverythingAndRemovesTheSession) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  ReadySession s;
  ASSERT_NO_FATAL_FAILURE(startReady(s));
  {
    Mapping state(s.dir + "/state", false);
    EXPECT_EQ(state->rootPid.load(), s.rootPid);
    EXPECT_EQ(state->watchPid.load(), s.watchPid);
    EXPECT_EQ(state->watchReady.load(), 1u);
    EXPECT_NE(state->rootToken, ProcessToken{});
    EXPECT_EQ(state->rootToken.pid(), s.rootPid);
    EXPECT_TRUE(state->coalition.valid());
    EXPECT_EQ(state->stopCode.load(), 0u);
  }
  test::closeInput(s.host);
  std::vector<std::string> lines = remainingLines(s.host);
  EXPECT_EQ(test::waitExit(s.host, kExitWaitMs), 0);
  // The root agent saw its channel close and reported its own stop, which the
  // watch agent follows on its next turn; whether it was still there decides the code.
  ASSERT_FALSE(lines.empty());
  nlohmann::json last = parse(lines.back());
  EXPECT_EQ(last["type"], "stopped");
  EXPECT_EQ(last["processesStopped"], true);
  EXPECT_TRUE(last["reason"] == "guardian-unresponsive" || last["reason"] == "guardian-exited")
      << lines.back();
  expectNothingLeft(s);
}

TEST(ClientSession, StopRequestEndsTheSessionWithTheRootAgentsOwnReport) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  ReadySession s;
  ASSERT_NO_FATAL_FAILURE(startReady(s));
  ASSERT_TRUE(test::writeRequest(s.host, "{\"id\":\"1\",\"command\":\"stop\"}"));
  std::vector<std::string> lines = remainingLines(s.host);
  EXPECT_EQ(test::waitExit(s.host, kExitWaitMs), 0);
  // The stopped message comes before the reply; having seen it, the client session
  // adds no line of its own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse(lines[0]), (nlohmann::json{{"type", "stopped"}, {"reason", "requested"},
                                             {"processesStopped", true}}));
  EXPECT_EQ(parse(lines[1]), (nlohmann::json{{"id", "1"}, {"ok", true},
                                             {"result", nlohmann::json::object()}}));
  expectNothingLeft(s);
}

// A host that pipelines writes a burst of requests at once and reads the replies
// meanwhile: neither the client session nor the root agent waits on the other, so every
// request is answered, in order, and the session lives on.
TEST(ClientSession, BurstOfPipelinedRequestsIsAnsweredInOrderAndTheSessionLives) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  signal(SIGPIPE, SIG_IGN);  // a session that ended makes the writer fail, not die
  constexpr int kRequests = 100000;
  std::string burst;
  for (int i = 1; i <= kRequests; ++i) {
    burst += R"({"id":")" + std::to_string(i) + R"(","command":"status"})" "\n";
  }
  ReadySession s;
  ASSERT_NO_FATAL_FAILURE(startReady(s));
  bool written = false;
  std::thread writer([&] { written = writeAll(s.host.input, burst.data(), burst.size()); });
  int answered = 0;
  std::string problem;
  while (answered < kRequests && problem.empty()) {
    auto line = test::readLine(s.host, kLineWaitMs);
    if (!line) {
      problem = "no reply";
      break;
    }
    nlohmann::json reply = parse(*line);
    if (!reply.is_object() || reply["id"] != std::to_string(answered + 1)) problem = *line;
    ++answered;
  }
  writer.join();
  ASSERT_EQ(problem, "") << "at reply " << answered;
  EXPECT_TRUE(written);
  ASSERT_TRUE(test::writeRequest(s.host, R"({"id":"after","command":"status"})"));
  auto after = test::readLine(s.host, kLineWaitMs);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(parse(*after)["id"], "after") << *after;
  ASSERT_TRUE(test::writeRequest(s.host, "{\"id\":\"1\",\"command\":\"stop\"}"));
  std::vector<std::string> lines = remainingLines(s.host);
  EXPECT_EQ(test::waitExit(s.host, kExitWaitMs), 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse(lines[0])["reason"], "requested") << lines[0];
  expectNothingLeft(s);
}

TEST(ClientSession, AnAgentKilledOrFrozenEndsTheSessionWithItsStopReport) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  struct Case {
    const char* what;
    bool root;  // the root agent, else the watch agent
    int signal;
    const char* reason;
  };
  // A killed root agent is gone at the watch agent's next turn; a killed watch agent
  // leaves the root agent without heartbeat and it stops itself; a frozen root agent
  // is stopped by the watch agent once its heartbeat is more than 2000 ms old.
  const Case cases[] = {
      {"root agent killed", true, SIGKILL, "guardian-exited"},
      {"watch agent killed", false, SIGKILL, "watchdog-lost"},
      {"root agent frozen", true, SIGSTOP, "guardian-unresponsive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadySession s;
    ASSERT_NO_FATAL_FAILURE(startReady(s));
    uint64_t signalledAt = clockMs(true);
    ASSERT_EQ(kill(c.root ? s.rootPid : s.watchPid, c.signal), 0);
    std::vector<std::string> lines = remainingLines(s.host);
    if (c.signal == SIGSTOP) {
      EXPECT_GT(clockMs(true) - signalledAt, 2000u);
    }
    EXPECT_EQ(test::waitExit(s.host, kExitWaitMs), 0);
    expectLastStopLine(lines, c.reason);
    expectNothingLeft(s);
  }
}

TEST(ClientSession, KilledClientLeavesTheAgentsToStopAndRemoveEverything) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  ReadySession s;
  ASSERT_NO_FATAL_FAILURE(startReady(s));
  ASSERT_EQ(kill(s.host.pid, SIGKILL), 0);
  EXPECT_EQ(test::waitExit(s.host, kExitWaitMs), -1);
  // The root agent stops on its own, the watch agent stops the coalition and starts the
  // clean-up, which boots both agents out and removes the directory.
  expectNothingLeft(s);
}

// ---- Hostile and broken starts ---------------------------------------------------------

struct FakeRootRun {
  std::vector<std::string> lines;
  int status = -1;
  std::string dir;
  std::string label;
};

// Runs the client session in a child of this program, whose agents are this program
// too, with the root agent following `scenario`.
FakeRootRun runWithFakeRootAgent(const std::string& scenario) {
  char reportTemplate[] = "/tmp/cordwell-fake-root-XXXXXX";
  int reportFd = mkstemp(reportTemplate);
  close(reportFd);
  std::ofstream(scenarioFile(getpid())) << scenario << "\n" << reportTemplate << "\n";
  HostedSession host = test::startHosted([] { return clientSession(); });
  FakeRootRun run;
  while (auto line = test::readLine(host, kLineWaitMs)) {
    run.lines.push_back(*line);
    if (scenario == "pieces" && run.lines.size() == 1) test::closeInput(host);
  }
  run.status = test::waitExit(host, kExitWaitMs);
  std::ifstream report(reportTemplate);
  std::getline(report, run.dir);
  std::getline(report, run.label);
  unlink(reportTemplate);
  unlink(scenarioFile(getpid()).c_str());
  return run;
}

TEST(ClientSessionStart, EveryHostileOrBrokenStartEndsWithOneFailureLine) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  // "silent" waits out the 12 s for the root agent; "short" the 5 s for the proof.
  for (const char* scenario : {"intruder", "last-byte", "short", "silent"}) {
    SCOPED_TRACE(scenario);
    uint64_t start = clockMs(true);
    FakeRootRun run = runWithFakeRootAgent(scenario);
    uint64_t took = clockMs(true) - start;
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0], "{\"code\":\"MAC_NATIVE_SESSION_FAILED\",\"ok\":false}");
    EXPECT_EQ(run.status, 2);
    ASSERT_FALSE(run.dir.empty());
    EXPECT_EQ(test::leftovers(run.dir, run.label, {}, kLeftoverWaitMs), "");
    if (std::string(scenario) == "short") {
      EXPECT_GE(took, 5000u);
    }
    if (std::string(scenario) == "silent") {
      EXPECT_GE(took, 12000u);
    }
  }
}

TEST(ClientSessionStart, ProofInPiecesIsAcceptedAndTheSessionRelays) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  FakeRootRun run = runWithFakeRootAgent("pieces");
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines[0], "{\"type\":\"ready\",\"protocol\":2}");
  EXPECT_EQ(run.status, 0);
  // The fake root agent left when the channel closed: the watch agent found it gone.
  expectLastStopLine(run.lines, "guardian-exited");
  EXPECT_EQ(test::leftovers(run.dir, run.label, {}, kLeftoverWaitMs), "");
}

}  // namespace
}  // namespace cordwell
