// Twenty sessions at once, each with an idle fake browser: how long each client takes
// from its start to its "ready" line when all start together, and the CPU that all
// their agents (client sessions, root agents and watch agents) spend together meanwhile.
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "process_usage.h"
#include "session_host.h"

namespace cordwell::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSessions = 20;
constexpr int kIdleSettleMs = 2000;
constexpr int kIdleMeasureMs = 10000;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Nearest rank: with twenty samples the 99th percentile is the slowest.
double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

// Reads every session's "ready" line as it comes, waiting on all of them at once;
// each one's time from `start` to its line. Empty when one did not become ready.
std::vector<double> readyTimes(std::vector<std::unique_ptr<SessionHost>>& sessions,
                               Clock::time_point start) {
  std::vector<double> times(sessions.size(), -1);
  size_t waiting = sessions.size();
  Clock::time_point deadline = start + std::chrono::milliseconds(kWaitMs);
  while (waiting > 0 && Clock::now() < deadline) {
    std::vector<pollfd> outputs;
    std::vector<size_t> which;
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (times[i] >= 0) continue;
      outputs.push_back({sessions[i]->host.output, POLLIN, 0});
      which.push_back(i);
    }
    if (poll(outputs.data(), outputs.size(), 100) < 0 && errno != EINTR) return {};
    for (size_t k = 0; k < outputs.size(); ++k) {
      if (outputs[k].revents == 0) continue;
      SessionHost& session = *sessions[which[k]];
      std::optional<std::string> line = test::readLine(session.host, 1);
      if (!line && !session.host.ended) continue;  // a part of the line so far
      times[which[k]] = msSince(start);
      if (!session.acceptReady(line)) return {};
      --waiting;
    }
  }
  if (waiting > 0) return {};
  return times;
}

// CPU time of every agent of every session, summed by role (client, root, watch), then
// the bare wake loop's.
std::optional<std::array<uint64_t, 4>> agentTimes(
    const std::vector<std::unique_ptr<SessionHost>>& sessions, const WakeLoop& floor) {
  std::array<uint64_t, 4> sum{};
  for (const auto& session : sessions) {
    pid_t agents[3] = {session->host.pid, session->rootPid, session->watchPid};
    for (int role = 0; role < 3; ++role) {
      std::optional<uint64_t> time = cpuNanoseconds(agents[role]);
      if (!time) return std::nullopt;
      sum[role] += *time;
    }
  }
  std::optional<uint64_t> floorTime = cpuNanoseconds(floor.pid);
  if (!floorTime) return std::nullopt;
  sum[3] = *floorTime;
  return sum;
}

// Counters: "ready_p99_ms" and "ready_median_ms" of the twenty starts, "cpu_percent" of
// all agents together over the idle period, each role's share of it, and
// "wake_floor_percent", the floor that their turns alone would cost.
void BM_TwentySessions(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    std::vector<std::unique_ptr<SessionHost>> sessions;
    for (size_t i = 0; i < kSessions; ++i) sessions.push_back(std::make_unique<SessionHost>());
    Clock::time_point start = Clock::now();
    bool begun = true;
    for (auto& session : sessions) begun = session->begin() && begun;
    std::vector<double> ready = begun ? readyTimes(sessions, start) : std::vector<double>{};
    if (ready.empty()) {
      state.SkipWithError("a session did not become ready");
      break;
    }
    for (auto& session : sessions) {
      if (!session->init(CORDWELL_FIXTURE_FAKE_BROWSER) ||
          session->launch({"--renderers=3"}).value("ok", false) != true) {
        state.SkipWithError("no fake browser");
        break;
      }
    }
    if (state.error_occurred()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSettleMs));

    WakeLoop floor(kAgentTurnMs);
    Clock::time_point measured = Clock::now();
    auto before = agentTimes(sessions, floor);
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMeasureMs));
    auto after = agentTimes(sessions, floor);
    double seconds = msSince(measured) / 1e3;
    if (!before || !after) {
      state.SkipWithError("an agent is gone");
      break;
    }
    state.SetIterationTime(seconds);
    const char* roles[3] = {"client_percent", "root_percent", "watch_percent"};
    double total = 0;
    for (int role = 0; role < 3; ++role) {
      double percent = 1e-7 * static_cast<double>((*after)[role] - (*before)[role]) / seconds;
      state.counters[roles[role]] = percent;
      total += percent;
    }
    state.counters["cpu_percent"] = total;
    // What the 40 agents that turn periodically (a root and a watch agent per session)
    // would cost if each did nothing but wake.
    state.counters["wake_floor_percent"] =
        2.0 * kSessions * 1e-7 * static_cast<double>((*after)[3] - (*before)[3]) / seconds;
    state.counters["ready_p99_ms"] = percentile(ready, 0.99);
    state.counters["ready_median_ms"] = percentile(ready, 0.5);

    for (auto& session : sessions) test::closeInput(session->host);
    for (auto& session : sessions) {
      if (!session->finish() && !state.error_occurred()) state.SkipWithError("unclean end");
    }
  }
}
BENCHMARK(BM_TwentySessions)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace cordwell::bench
