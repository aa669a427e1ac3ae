// Every process of a session, killed or stopped at every point of the session's life:
// the host in front of the client session, the client session, the root agent, the
// watch agent, the browser's main process and one of its renderers, each with SIGKILL
// and with SIGSTOP, before "init", after it, after "launch", during a download through
// the proxy relay and during a "stop". Each time the session ends the way it should, and
// afterwards nothing of it is left: no process, no directory, no launch job, no cgroup.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/driven_session.h"
#include "support/loopback_listener.h"
#include "support/process_helpers.h"

namespace cordwell::test {
namespace {

// Where the lease's lapse is the outcome, it is short enough to lapse within seconds;
// elsewhere it is long, so that it cannot lapse first and take the place of the outcome.
constexpr int kShortLeaseMs = 4000;
constexpr int kLongLeaseMs = 120000;
constexpr int kWaitMs = 30000;
// Longer than every heartbeat tolerance: a session that survives this has not noticed.
constexpr int kStillRunningMs = 2500;
constexpr uint64_t kDownloadedBeforeFault = 1 << 20;

enum class Target { host, client, rootAgent, watchAgent, browser, renderer };
enum class Phase { beforeInit, afterInit, afterLaunch, download, duringStop };

struct Fault {
  Target target;
  int signal;
  Phase phase;
};

std::string nameOf(Target target) {
  switch (target) {
    case Target::host: return "Host";
    case Target::client: return "Client";
    case Target::rootAgent: return "RootAgent";
    case Target::watchAgent: return "WatchAgent";
    case Target::browser: return "Browser";
    case Target::renderer: return "Renderer";
  }
  return "";
}

std::string nameOf(Phase phase) {
  switch (phase) {
    case Phase::beforeInit: return "BeforeInit";
    case Phase::afterInit: return "AfterInit";
    case Phase::afterLaunch: return "AfterLaunch";
    case Phase::download: return "DuringADownload";
    case Phase::duringStop: return "DuringAStop";
  }
  return "";
}

// How the session must answer a fault: whether it ends without the host closing it,
// and the reasons its final "stopped" line may give (none: the host may see no line).
struct Outcome {
  bool endsByItself;
  std::set<std::string> reasons;
};

// The end the client session reports once its host has closed it.
const std::set<std::string> kClosedByHost{"guardian-exited", "guardian-unresponsive"};

Outcome expectedOutcome(const Fault& fault) {
  bool stop = fault.signal == SIGSTOP;
  bool leased = fault.phase != Phase::beforeInit;
  if (fault.phase == Phase::duringStop) {
    switch (fault.target) {
      // A killed host or client session leaves the host no line to read. A stopped one
      // may still hold the request, and then the lease lapses instead.
      case Target::host:
      case Target::client:
        return {true, stop ? std::set<std::string>{"requested", "lease-expired"}
                           : std::set<std::string>{}};
      // The watch agent finishes the stop, and the client session reports it.
      case Target::rootAgent:
        return {true, {"requested", stop ? "guardian-unresponsive" : "guardian-exited"}};
      case Target::browser: return {true, {"requested", "browser-exited"}};
      case Target::watchAgent:
      case Target::renderer: return {true, {"requested"}};
    }
  }
  switch (fault.target) {
    // A stopped host (or client session) renews no lease: it lapses. Without a lease
    // the session waits for its host.
    case Target::host:
      if (!stop) return {true, {}};
      return leased ? Outcome{true, {"lease-expired"}} : Outcome{false, kClosedByHost};
    case Target::client:
      if (!stop) return {true, {}};
      return leased ? Outcome{true, {"lease-expired"}} : Outcome{false, kClosedByHost};
    // The watch agent stops everything: a killed root agent is gone, a stopped one no
    // longer beats its heartbeat.
    case Target::rootAgent: return {true, {stop ? "guardian-unresponsive" : "guardian-exited"}};
    // The root agent misses the watch agent's heartbeat and stops everything itself.
    case Target::watchAgent: return {true, {"watchdog-lost"}};
    // With the browser's main process gone its helpers go too, and the session ends; a
    // stopped browser is still owned and supervised.
    case Target::browser: return stop ? Outcome{false, kClosedByHost} : Outcome{true, {"browser-exited"}};
    // A renderer is the browser's business.
    case Target::renderer: return {false, kClosedByHost};
  }
  return {};
}

bool alive(pid_t pid) { return leftovers("", "", {pid}, 0) != ""; }

// The exit status of a child of this process (the test adopts a killed host's client
// session), or -1 when it did not end in time.
int waitChild(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void PrintTo(const Fault& fault, std::ostream* out) {
  *out << nameOf(fault.target) << " " << strsignal(fault.signal) << " " << nameOf(fault.phase);
}

class FaultMatrix : public ::testing::TestWithParam<Fault> {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    // A killed host's client session is re-parented here, so its exit status is seen.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void TearDown() override {
    // What a failed run left behind is ended here, so that it does not outlive the test:
    // resumed, its host gone, then cleaned up as a session left behind is, and whatever
    // still runs killed. Killing the agents and the client at once instead would leave
    // the session's directory and jobs with nobody to remove them.
    if (HasFailure()) {
      for (pid_t pid : pids) {
        if (alive(pid)) kill(pid, SIGCONT);
      }
      if (session.host.pid > 0) kill(session.host.pid, SIGKILL);
      if (!session.dir.empty() && leftovers(session.dir, "", {}, kWaitMs) != "") {
        runCordwell({"--cleanup-session", session.dir});
      }
      for (pid_t pid : pids) {
        if (alive(pid)) kill(pid, SIGKILL);
      }
    }
    // The test adopts orphans of the session's processes: reap them.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // The pid the fault goes to, once the phase has been reached.
  pid_t targetPid(Target target) const {
    switch (target) {
      case Target::host: return session.host.pid;
      case Target::client: return session.client;
      case Target::rootAgent: return session.root;
      case Target::watchAgent: return session.watch;
      case Target::browser: return session.browser;
      case Target::renderer: return renderer;
    }
    return -1;
  }

  // Brings the session to the fault's phase.
  void reach(const Fault& fault) {
    const Phase phase = fault.phase;
    bool lapses = fault.signal == SIGSTOP &&
                  (fault.target == Target::host || fault.target == Target::client);
    ASSERT_TRUE(startDriven(session, true));
    pids = {session.client, session.root, session.watch};
    if (phase == Phase::beforeInit) return;
    ASSERT_TRUE(initDriven(session, CORDWELL_FIXTURE_FAKE_BROWSER, upstreamListener.port,
                           lapses ? kShortLeaseMs : kLongLeaseMs));
    if (phase == Phase::afterInit) return;
    std::vector<std::string> arguments{"--renderers=2"};
    if (phase != Phase::afterLaunch) {
      arguments.push_back("--download");
      download.emplace(upstreamListener);
    }
    auto record = launchRecordingBrowser(session, arguments);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->renderers.size(), 2u);
    pids.push_back(session.browser);
    renderer = record->renderers[0];
    pids.insert(pids.end(), record->renderers.begin(), record->renderers.end());
    if (phase == Phase::afterLaunch) return;
    ASSERT_GT(record->download, 0);
    pids.push_back(record->download);
    for (int i = 0; i < kWaitMs / 50 && download->sent < kDownloadedBeforeFault; ++i) {
      pump(session, 50);
    }
    ASSERT_GE(download->sent, kDownloadedBeforeFault) << "no download through the relay";
    if (phase == Phase::duringStop) {
      ASSERT_TRUE(post(session, {{"command", "stop"}}));
    }
  }

  LoopbackListener upstreamListener;
  std::optional<EndlessSource> download;
  DrivenSession session;
  pid_t renderer = -1;
  std::vector<pid_t> pids;
};

TEST_P(FaultMatrix, TheSessionEndsAsItShouldAndLeavesNothing) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  const Fault fault = GetParam();
  const Outcome expected = expectedOutcome(fault);
  ASSERT_NO_FATAL_FAILURE(reach(fault));
  pids.push_back(session.host.pid);
  pid_t victim = targetPid(fault.target);
  ASSERT_GT(victim, 0);
  // During a stop, the stop may have ended a browser process already.
  ASSERT_TRUE(kill(victim, fault.signal) == 0 || (fault.phase == Phase::duringStop && errno == ESRCH));
  // A stopped host or client session is resumed once the session has answered the fault,
  // since the host's end goes through them; every other stopped process stays stopped.
  bool resume = fault.signal == SIGSTOP &&
                (fault.target == Target::host || fault.target == Target::client);

  if (expected.endsByItself) {
    // The root agent goes, whoever ends it; then whatever was stopped may go on.
    EXPECT_EQ(leftovers("", "", {session.root}, kWaitMs), "") << "the root agent is still running";
  } else {
    pump(session, kStillRunningMs);
    EXPECT_TRUE(alive(session.root) && alive(session.client)) << "the session ended";
    for (const nlohmann::json& event : session.events) {
      EXPECT_NE(event.value("type", ""), "stopped") << event;
    }
  }
  if (resume) kill(victim, SIGCONT);
  // A host reads the session's last line before it closes its side: closed at the same
  // moment as that line arrives, the client session would end without reading it.
  if (expected.endsByItself && !expected.reasons.empty()) {
    EXPECT_TRUE(waitForEvent(session, "stopped", kWaitMs)) << "no stopped line";
  }
  if (!expected.endsByItself) {
    // It still answers (before "init" with a refusal).
    auto status = request(session, {{"command", "status"}});
    EXPECT_TRUE(status && (status->value("ok", false) || (*status)["detail"] == "not-initialized"))
        << (status ? status->dump() : "no reply");
  }

  int hostStatus = endDriven(session, kWaitMs);
  bool hostKilled = fault.target == Target::host && fault.signal == SIGKILL;
  if (hostKilled) {
    // Its own final "stopped" line has no reader left: writing it ends the client session
    // with status 2 before its tear-down, which the watch agent's clean-up then does.
    int status = waitChild(session.client, kWaitMs);
    EXPECT_TRUE(status == 0 || status == 2) << "the client session's exit status " << status;
  } else {
    EXPECT_EQ(hostStatus, 0);
    auto exit = std::find_if(session.events.begin(), session.events.end(), [](const nlohmann::json& e) {
      return e.value("type", "") == "host-exit";
    });
    ASSERT_NE(exit, session.events.end());
    bool clientKilled = fault.target == Target::client && fault.signal == SIGKILL;
    EXPECT_EQ((*exit)["status"], clientKilled ? -1 : 0);
  }

  // The host's last word about the session: the final "stopped" line.
  std::string reason;
  for (const nlohmann::json& event : session.events) {
    if (event.value("type", "") != "stopped") continue;
    EXPECT_EQ(event["processesStopped"], true) << event;
    reason = event.value("reason", "");
  }
  if (!expected.reasons.empty()) {
    std::string seen;
    for (const nlohmann::json& event : session.events) seen += event.dump() + "\n";
    EXPECT_TRUE(expected.reasons.count(reason)) << "stopped for \"" << reason << "\"; the host saw:\n" << seen;
  }
  EXPECT_EQ(leftovers(session.dir, session.label, pids, kWaitMs), "");
}

std::vector<Fault> everyFault() {
  std::vector<Fault> faults;
  for (Target target : {Target::host, Target::client, Target::rootAgent, Target::watchAgent,
                        Target::browser, Target::renderer}) {
    for (int signal : {SIGKILL, SIGSTOP}) {
      for (Phase phase : {Phase::beforeInit, Phase::afterInit, Phase::afterLaunch,
                          Phase::download, Phase::duringStop}) {
        bool browserRuns = phase != Phase::beforeInit && phase != Phase::afterInit;
        if ((target == Target::browser || target == Target::renderer) && !browserRuns) continue;
        faults.push_back({target, signal, phase});
      }
    }
  }
  return faults;
}

INSTANTIATE_TEST_SUITE_P(
    EveryProcessEverySignalEveryPhase, FaultMatrix, ::testing::ValuesIn(everyFault()),
    [](const ::testing::TestParamInfo<Fault>& info) {
      return nameOf(info.param.target) + (info.param.signal == SIGKILL ? "Killed" : "Stopped") +
             nameOf(info.param.phase);
    });

}  // namespace
}  // namespace cordwell::test
