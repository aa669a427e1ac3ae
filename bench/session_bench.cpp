// A whole session as the host sees it: from starting the client process to its "ready"
// line, and from closing its input to its exit with everything removed.
#include <signal.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "support/host_session.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = 30000;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool ends(cordwell::test::HostedSession& session) {
  cordwell::test::closeInput(session);
  while (cordwell::test::readLine(session, kWaitMs)) {
  }
  return cordwell::test::waitExit(session, kWaitMs) == 0;
}

void BM_SessionStartToReady(benchmark::State& state) {
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    cordwell::test::HostedSession session = cordwell::test::startTestSession();
    auto ready = cordwell::test::readLine(session, kWaitMs);
    state.SetIterationTime(secondsSince(start));
    if (!ready || ready->find("\"ready\"") == std::string::npos) {
      state.SkipWithError("no ready line");
    }
    state.PauseTiming();
    if (!ends(session)) state.SkipWithError("session did not end cleanly");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SessionStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_SessionTeardownAfterInputCloses(benchmark::State& state) {
  for (auto _ : state) {
    cordwell::test::HostedSession session = cordwell::test::startTestSession();
    if (!cordwell::test::readLine(session, kWaitMs)) state.SkipWithError("no ready line");
    Clock::time_point start = Clock::now();
    bool clean = ends(session);
    state.SetIterationTime(secondsSince(start));
    if (!clean) state.SkipWithError("session did not end cleanly");
  }
}
BENCHMARK(BM_SessionTeardownAfterInputCloses)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
