// Real Chromium under a whole session, run as an unprivileged user as a host runs it:
// from the "launch" request to the browser's first DevTools answer, against spawning the
// same Chromium directly with the same arguments; the CPU the root agent and the watch
// agent spend supervising an idle Chromium; and the memory of the client session and
// both agents meanwhile.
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

#include "direct_browser.h"
#include "process_usage.h"
#include "platform/cgroup_mount.h"
#include "session/local_socket.h"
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

const char* launchedThroughSession(double& seconds) {
  SessionHost session;
  if (!session.start(kChromiumUser) || !session.init(kChromium)) return "no session";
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

// The direct spawns measured in turn with the launches, kept for launched:0 to report.
std::deque<double>& pairedDirectSeconds() {
  static std::deque<double> seconds;
  return seconds;
}

// Argument: 1 launched through a session, 0 spawned directly. Chromium's start varies by
// tens of percent with what else runs on the machine, so each launch is measured right
// beside a direct spawn (the order alternating), and launched:0 reports those spawns;
// run alone, it spawns its own.
void BM_LaunchToDevToolsAnswer(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  if (!chromiumAvailable() || !platform::cgroup2Mount()) {
    return state.SkipWithError("needs root, cgroup2 and Chromium");
  }
  bool launched = state.range(0) == 1;
  std::deque<double>& paired = pairedDirectSeconds();
  // The first starts of Chromium in a run pay for cold caches (its image, fonts, the
  // profile's first-run files): one unmeasured start of each kind comes first.
  static bool warm = false;
  if (!warm && (launched || paired.empty())) {
    double ignored = 0;
    const char* error = launchedThroughSession(ignored);
    if (error == nullptr) error = spawnedDirectly(ignored);
    if (error != nullptr) return state.SkipWithError(error);
    warm = true;
  }
  static int turn = 0;
  for (auto _ : state) {
    double seconds = 0;
    const char* error = nullptr;
    if (launched) {
      double direct = 0;
      bool directFirst = ++turn % 2 == 0;
      if (directFirst) error = spawnedDirectly(direct);
      if (error == nullptr) error = launchedThroughSession(seconds);
      if (error == nullptr && !directFirst) error = spawnedDirectly(direct);
      if (error == nullptr) paired.push_back(direct);
    } else if (!paired.empty()) {
      seconds = paired.front();
      paired.pop_front();
    } else {
      error = spawnedDirectly(seconds);
    }
    if (error != nullptr) {
      state.SkipWithError(error);
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_LaunchToDevToolsAnswer)->ArgNames({"launched"})->Arg(1)->Arg(0)
    ->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true);

// Argument: 1 the root agent, 0 the watch agent.
void BM_IdleAgentCpu(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  if (!chromiumAvailable() || !platform::cgroup2Mount()) {
    return state.SkipWithError("needs root, cgroup2 and Chromium");
  }
  bool root = state.range(0) == 1;
  for (auto _ : state) {
    SessionHost session;
    if (const char* error = launchChromium(session)) {
      state.SkipWithError(error);
      break;
    }
    pid_t agent = root ? session.rootPid : session.watchPid;
    nlohmann::json status = session.request({{"command", "status"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSettleMs));

    Clock::time_point start = Clock::now();
    std::optional<uint64_t> before = agent > 0 ? cpuTicks(agent) : std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMeasureMs));
    std::optional<uint64_t> after = agent > 0 ? cpuTicks(agent) : std::nullopt;
    double seconds = secondsSince(start);
    if (!before || !after) {
      state.SkipWithError("agent not found");
      break;
    }
    state.SetIterationTime(seconds);
    double cpuSeconds = tickSeconds(*after - *before);
    state.counters["cpu_percent"] = 100.0 * cpuSeconds / seconds;
    state.counters["processes"] = static_cast<double>(status["result"]["processes"].size());
    if (!session.finish()) {
      state.SkipWithError("unclean end");
      break;
    }
  }
}
BENCHMARK(BM_IdleAgentCpu)->ArgNames({"root"})->Arg(1)->Arg(0)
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
