// Real Chromium under a whole session, run as an unprivileged user as a host runs it:
// from the "launch" request to the browser's first DevTools answer, against spawning the
// same Chromium directly with the same arguments, and in the browser's namespaces against
// the session's cgroup alone; the CPU the root agent and the watch agent spend
// supervising an idle Chromium; and the memory of the client session and both agents
// meanwhile.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/local_socket.h"
#include "direct_browser.h"
#include "platform/cgroup/cgroup_mount.h"
#include "process_usage.h"
#include "session_host.h"

namespace cordwell::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdleSettleMs = 2000;
constexpr int kIdleMeasureMs = 10000;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool chromiumAvailable() { return access(kChromium, X_OK) == 0 && geteuid() == 0; }

bool answeredVersion(const std::optional<nlohmann::json>& answer) {
  return answer && answer->contains("result") && (*answer)["result"].contains("product");
}

// A launched Chromium whose first DevTools command has been answered.
const char* launchChromium(SessionHost& session) {
  if (!session.start(kChromiumUser) || !session.init(kChromium)) return "no session";
  nlohmann::json launch = session.launch(chromiumArguments(session.newProfile()));
  if (launch.value("ok", false) != true) return "launch refused";
  if (!session.cdpWrite(devtoolsMessage(1, "Browser.getVersion"))) return "cdp-write refused";
  if (!answeredVersion(session.devtoolsAnswer(1))) return "no DevTools answer";
  return nullptr;
}

// With `namespaces` false the session runs on a kernel that refuses the browser's
// namespaces, so the browser has the session's cgroup alone.
const char* launchedThroughSession(double& seconds, bool namespaces = true) {
  SessionHost session;
  if (!session.start(kChromiumUser, !namespaces) || !session.init(kChromium)) return "no session";
  nlohmann::json status = session.request({{"command", "status"}});
  if (status["result"].value("confinement", "") != (namespaces ? "namespaces" : "cgroup")) {
    return "unexpected confinement";
  }
  std::string profile = session.newProfile();
  Clock::time_point start = Clock::now();
  nlohmann::json launch = session.launch(chromiumArguments(profile));
  if (launch.value("ok", false) != true) return "launch refused";
  if (!session.cdpWrite(devtoolsMessage(1, "Browser.getVersion"))) return "cdp-write refused";
  bool answered = answeredVersion(session.devtoolsAnswer(1));
  seconds = secondsSince(start);
  if (!answered) return "no DevTools answer";
  if (!session.finish()) return "unclean end";
  return nullptr;
}

// The same user, arguments and descriptors as a launch through the session, and a cgroup
// of its own as the session's browser has.
const char* spawnedDirectly(double& seconds) {
  SessionHost scratch;  // no session: its directory, the user's profile and the reader
  if (!scratch.forUser(kChromiumUser)) return "no user";
  std::vector<std::string> argv{kChromium};
  for (const std::string& argument : chromiumArguments(scratch.newProfile())) argv.push_back(argument);
  argv.insert(argv.end(), {"--proxy-server=socks5://127.0.0.1:9", "--proxy-bypass-list=<-loopback>",
                           "--remote-debugging-pipe"});
  std::string cgroup = platform::cgroup2Mount()->path + "/cordwell-bench-direct-" + std::to_string(getpid());
  std::string message = devtoolsMessage(1, "Browser.getVersion");

  DirectBrowser browser;
  const char* error = nullptr;
  Clock::time_point start = Clock::now();
  if (!startDirect(argv, scratch.uid, scratch.gid, cgroup, browser) ||
      !writeAll(browser.input, message.data(), message.size())) {
    error = "spawn failed";
  } else {
    scratch.data.bytes = browser.output;
    browser.output = -1;  // read and closed through `scratch.data` now
    bool answered = answeredVersion(scratch.devtoolsAnswer(1));
    seconds = secondsSince(start);
    if (!answered) error = "no DevTools answer";
  }
  endDirect(browser);
  return error;
}

// One way of starting Chromium and timing it to its first DevTools answer; an error
// text, or nothing.
using TimedStart = const char* (*)(double& seconds);

// Two ways of starting Chromium, compared. Chromium's start varies by tens of percent
// with what else runs on the machine, so each measured start is timed right beside a
// baseline start (the order alternating), and the run of the baseline reports those;
// run alone, it starts its own. The first starts of Chromium in a run pay for cold
// caches (its image, fonts, the profile's first-run files): one unmeasured start of
// each kind comes first.
struct PairedStarts {
  TimedStart measured;
  TimedStart baseline;
  std::deque<double> baselineSeconds;  // timed beside the measured ones, not yet reported
  bool warm = false;
  int turn = 0;

  void run(benchmark::State& state, bool measuring) {
    signal(SIGPIPE, SIG_IGN);
    if (!chromiumAvailable() || !platform::cgroup2Mount()) {
      return state.SkipWithError("needs root, cgroup2 and Chromium");
    }
    if (!warm && (measuring || baselineSeconds.empty())) {
      double ignored = 0;
      const char* error = measured(ignored);
      if (error == nullptr) error = baseline(ignored);
      if (error != nullptr) return state.SkipWithError(error);
      warm = true;
    }
    for (auto _ : state) {
      double seconds = 0;
      const char* error = nullptr;
      if (measuring) {
        double beside = 0;
        bool baselineFirst = ++turn % 2 == 0;
        if (baselineFirst) error = baseline(beside);
        if (error == nullptr) error = measured(seconds);
        if (error == nullptr && !baselineFirst) error = baseline(beside);
        if (error == nullptr) baselineSeconds.push_back(beside);
      } else if (!baselineSeconds.empty()) {
        seconds = baselineSeconds.front();
        baselineSeconds.pop_front();
      } else {
        error = baseline(seconds);
      }
      if (error != nullptr) {
        state.SkipWithError(error);
        break;
      }
      state.SetIterationTime(seconds);
    }
  }
};

// Argument: 1 launched through a session, 0 spawned directly.
void BM_LaunchToDevToolsAnswer(benchmark::State& state) {
  static PairedStarts starts{[](double& seconds) { return launchedThroughSession(seconds); },
                             spawnedDirectly, {}, false, 0};
  starts.run(state, state.range(0) == 1);
}
BENCHMARK(BM_LaunchToDevToolsAnswer)->ArgNames({"launched"})->Arg(1)->Arg(0)
    ->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true);

// What the browser's namespaces add to a launch. Argument: 1 launched in the
// namespaces, 0 launched with the cgroup alone (on a kernel that refuses them).
void BM_LaunchConfinement(benchmark::State& state) {
  static PairedStarts starts{[](double& seconds) { return launchedThroughSession(seconds, true); },
                             [](double& seconds) { return launchedThroughSession(seconds, false); },
                             {}, false, 0};
  starts.run(state, state.range(0) == 1);
}
BENCHMARK(BM_LaunchConfinement)->ArgNames({"namespaces"})->Arg(1)->Arg(0)
    ->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true);

// Opens `pages` more pages, each on a site of its own (so site isolation gives each its
// renderer), and waits until each has been created. False when one was refused.
bool openPages(SessionHost& session, int pages) {
  for (int i = 0; i < pages; ++i) {
    int id = 1000 + i;
    std::string text = nlohmann::json{{"id", id},
                                      {"method", "Target.createTarget"},
                                      {"params", {{"url", "data:text/html,<title>" + std::to_string(i) + "</title>"}}}}
                           .dump();
    text.push_back('\0');
    if (!session.cdpWrite(text)) return false;
    auto answer = session.devtoolsAnswer(id);
    if (!answer || !answer->contains("result")) return false;
  }
  return true;
}

// Arguments: 1 the root agent, 0 the watch agent; the pages open besides the first.
void BM_IdleAgentCpu(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  if (!chromiumAvailable() || !platform::cgroup2Mount()) {
    return state.SkipWithError("needs root, cgroup2 and Chromium");
  }
  bool root = state.range(0) == 1;
  const int pages = static_cast<int>(state.range(1));
  for (auto _ : state) {
    SessionHost session;
    if (const char* error = launchChromium(session)) {
      state.SkipWithError(error);
      break;
    }
    if (!openPages(session, pages)) {
      state.SkipWithError("a page was not opened");
      break;
    }
    pid_t agent = root ? session.rootPid : session.watchPid;
    nlohmann::json status = session.request({{"command", "status"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSettleMs));

    WakeLoop floor(kAgentTurnMs);
    Clock::time_point start = Clock::now();
    std::optional<uint64_t> before = agent > 0 ? cpuNanoseconds(agent) : std::nullopt;
    std::optional<uint64_t> floorBefore = cpuNanoseconds(floor.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMeasureMs));
    std::optional<uint64_t> after = agent > 0 ? cpuNanoseconds(agent) : std::nullopt;
    std::optional<uint64_t> floorAfter = cpuNanoseconds(floor.pid);
    double seconds = secondsSince(start);
    if (!before || !after || !floorBefore || !floorAfter) {
      state.SkipWithError("agent not found");
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["cpu_percent"] = 1e-7 * static_cast<double>(*after - *before) / seconds;
    // A process that only wakes at the agent's turn, measured meanwhile.
    state.counters["wake_floor_percent"] = 1e-7 * static_cast<double>(*floorAfter - *floorBefore) / seconds;
    state.counters["processes"] = static_cast<double>(status["result"]["processes"].size());
    if (!session.finish()) {
      state.SkipWithError("unclean end");
      break;
    }
  }
}
BENCHMARK(BM_IdleAgentCpu)->ArgNames({"root", "pages"})->Args({1, 0})->Args({0, 0})->Args({1, 59})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace cordwell::bench

namespace cordwell::bench {
namespace {

// The client session's pid, from the configuration it wrote for its agents.
pid_t clientOf(pid_t rootAgent) {
  std::string dir, label;
  if (!test::sessionOfAgent(rootAgent, dir, label)) return -1;
  std::ifstream file(dir + "/config.json");
  nlohmann::json config = nlohmann::json::parse(file, nullptr, false);
  return config.is_object() ? config.value("clientPid", -1) : -1;
}

// The proportional memory of the client session and both agents while an idle Chromium
// is attached; counters in MiB: "pss_mib" for the three together, and each one's share.
void BM_AgentMemory(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  if (!chromiumAvailable() || !platform::cgroup2Mount()) {
    return state.SkipWithError("needs root, cgroup2 and Chromium");
  }
  for (auto _ : state) {
    SessionHost session;
    if (const char* error = launchChromium(session)) {
      state.SkipWithError(error);
      break;
    }
    session.request({{"command", "status"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSettleMs));
    const char* roles[3] = {"client_mib", "root_mib", "watch_mib"};
    pid_t agents[3] = {clientOf(session.rootPid), session.rootPid, session.watchPid};
    double total = 0;
    for (int role = 0; role < 3; ++role) {
      std::optional<uint64_t> kiB = agents[role] > 0 ? pssKiB(agents[role]) : std::nullopt;
      if (!kiB) break;
      state.counters[roles[role]] = static_cast<double>(*kiB) / 1024;
      total += static_cast<double>(*kiB) / 1024;
    }
    if (state.counters.size() < 3) {
      state.SkipWithError("agent not found");
      break;
    }
    state.SetIterationTime(1);
    state.counters["pss_mib"] = total;
    if (!session.finish()) {
      state.SkipWithError("unclean end");
      break;
    }
  }
}
BENCHMARK(BM_AgentMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace cordwell::bench
