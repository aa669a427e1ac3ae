// How long a whole Chromium takes to disappear: through the session's "stop", after a
// SIGKILL of the root agent (the watch agent stops the coalition), and, side by side in
// the same run, through cgroup.kill of a cgroup holding the same browser. The browser
// runs headless inside the root agent's own coalition, where a launched one would be.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "platform/cgroup/cgroup_kill.h"
#include "platform/cgroup/cgroup_members.h"
#include "platform/cgroup/cgroup_mount.h"
#include "platform/cgroup/cgroup_tree.h"
#include "platform/process/pidfd.h"
#include "support/host_session.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using cordwell::platform::PidFd;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr int kWaitMs = 30000;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A headless Chromium whose every process lives in one cgroup.
struct Browser {
  pid_t main = -1;
  std::vector<PidFd> processes;
};

// Starts Chromium inside the cgroup and waits until its process tree has stopped
// growing; then pins every process of it (all but `excluded`) with a pidfd.
bool startBrowser(const std::string& cgroup, pid_t excluded, const std::string& profile,
                  Browser& browser) {
  int procs = cordwell::platform::openCgroupProcs(cgroup);
  if (procs < 0) return false;
  std::string profileArgument = "--user-data-dir=" + profile;
  browser.main = fork();
  if (browser.main == 0) {
    if (cordwell::platform::joinCgroup(procs) != 0) _exit(126);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // As root the browser refuses to run sandboxed.
    execl(kChromium, kChromium, "--headless=new", "--no-sandbox", "--no-first-run",
          profileArgument.c_str(), "about:blank", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(procs);
  if (browser.main < 0) return false;

  size_t count = 0;
  Clock::time_point stableSince = Clock::now();
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (Clock::now() < deadline) {
    size_t now = cordwell::platform::cgroupProcs(cgroup).size();
    if (now != count) {
      count = now;
      stableSince = Clock::now();
    } else if (count >= 4 && Clock::now() - stableSince > std::chrono::milliseconds(1500)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int pid : cordwell::platform::cgroupProcs(cgroup)) {
    if (pid == excluded) continue;
    if (PidFd process = cordwell::platform::openPidFd(pid)) {
      browser.processes.push_back(std::move(process));
    }
  }
  return browser.processes.size() >= 4;
}

// Waits, woken by each pidfd, until every process of the browser has exited.
bool waitBrowserGone(Browser& browser) {
  std::vector<pollfd> waiting;
  for (const PidFd& process : browser.processes) waiting.push_back({process.fd, POLLIN, 0});
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!waiting.empty() && Clock::now() < deadline) {
    if (poll(waiting.data(), waiting.size(), 100) < 0 && errno != EINTR) return false;
    std::erase_if(waiting, [](const pollfd& entry) { return entry.revents != 0; });
    for (pollfd& entry : waiting) entry.revents = 0;
  }
  return waiting.empty();
}

// Kills whatever is left (after a failed measurement) and reaps the main process.
void endBrowser(Browser& browser) {
  for (const PidFd& process : browser.processes) cordwell::platform::pidFdSignal(process, SIGKILL);
  if (browser.main > 0) waitpid(browser.main, nullptr, 0);
}

// One Chromium started in a cgroup of its own and ended with cgroup.kill: seconds until
// every process of it is gone, and how many there were. Null when it failed.
const char* cgroupKillOfChromium(double& seconds, size_t& processes) {
  auto mount = cordwell::platform::cgroup2Mount();
  if (!mount) return "no cgroup2";
  std::string cgroup = mount->path + "/cordwell-bench-" + std::to_string(getpid());
  if (cordwell::platform::makeCgroup(cgroup) != 0) return "no cgroup";
  const char* error = nullptr;
  cordwell::test::TempDir profile;
  Browser browser;
  if (!startBrowser(cgroup, 0, profile.path(), browser)) {
    error = "browser did not start";
  } else {
    Clock::time_point start = Clock::now();
    cordwell::platform::killCgroup(cgroup);
    if (!waitBrowserGone(browser)) error = "browser outlived cgroup.kill";
    seconds = secondsSince(start);
    processes = browser.processes.size();
  }
  endBrowser(browser);
  cordwell::platform::killCgroup(cgroup);
  cordwell::platform::waitCgroupEmpty(cgroup, kWaitMs);
  cordwell::platform::removeCgroup(cgroup, kWaitMs);
  return error;
}

void BM_CgroupKillOfChromium(benchmark::State& state) {
  for (auto _ : state) {
    double seconds = 0;
    size_t processes = 0;
    if (const char* error = cgroupKillOfChromium(seconds, processes)) {
      state.SkipWithError(error);
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["processes"] = static_cast<double>(processes);
  }
}
BENCHMARK(BM_CgroupKillOfChromium)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

// Argument: 0 the host's "stop" request, 1 SIGKILL of the root agent. Each turn also
// ends a Chromium with cgroup.kill, before or after the session's (alternating), and
// reports its time as the counter "cgroup_kill_ms": the ratio of the two holds on a
// loaded machine where absolute times do not.
void BM_SessionEndToChromiumGone(benchmark::State& state) {
  bool killRoot = state.range(0) == 1;
  int turn = 0;
  for (auto _ : state) {
    bool killFirst = ++turn % 2 == 0;
    double killSeconds = 0;
    size_t killed = 0;
    const char* killError = killFirst ? cgroupKillOfChromium(killSeconds, killed) : nullptr;
    cordwell::test::HostedSession session = cordwell::test::startTestSession();
    auto ready = cordwell::test::readLine(session, kWaitMs);
    nlohmann::json message = nlohmann::json::parse(ready.value_or(""), nullptr, false);
    pid_t root = message.is_object() ? message.value("nativePid", 0) : 0;
    std::string dir, label;
    std::string cgroup;
    if (root > 0 && cordwell::test::sessionOfAgent(root, dir, label)) {
      cgroup = cordwell::platform::cgroup2Mount()->path + cordwell::platform::cgroupOf(root);
    }
    cordwell::test::TempDir profile;
    Browser browser;
    if (cgroup.empty() || !startBrowser(cgroup, root, profile.path(), browser)) {
      state.SkipWithError("no session or browser");
    } else {
      Clock::time_point start = Clock::now();
      if (killRoot) {
        kill(root, SIGKILL);
      } else {
        cordwell::test::writeRequest(session, "{\"id\":\"1\",\"command\":\"stop\"}");
      }
      if (!waitBrowserGone(browser)) state.SkipWithError("browser outlived the session");
      state.SetIterationTime(secondsSince(start));
      state.counters["processes"] = static_cast<double>(browser.processes.size());
    }
    endBrowser(browser);
    cordwell::test::closeInput(session);
    while (cordwell::test::readLine(session, kWaitMs)) {
    }
    if (cordwell::test::waitExit(session, kWaitMs) != 0) state.SkipWithError("unclean end");
    if (!killFirst) killError = cgroupKillOfChromium(killSeconds, killed);
    if (killError != nullptr) state.SkipWithError(killError);
    state.counters["cgroup_kill_ms"] = killSeconds * 1e3;
  }
}
BENCHMARK(BM_SessionEndToChromiumGone)->ArgNames({"killRoot"})->Arg(0)->Arg(1)
    ->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
