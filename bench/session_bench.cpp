// A whole session as the host sees it: from starting the client process to its "ready"
// line, and from closing its input to its exit with everything removed. The start is
// measured right beside a plain start of the same executable that answers one line at
// once (no session), the order alternating, so that the ratio holds on a loaded machine.
#include <signal.h>
#include <unistd.h>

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

// Starting the executable without a session: it writes its one refusal line and exits.
// Milliseconds from the start to that line; negative when no line came.
double plainStartMs() {
  Clock::time_point start = Clock::now();
  cordwell::test::HostedSession plain = cordwell::test::startHosted([] {
    execl(CORDWELL_BINARY, CORDWELL_BINARY, static_cast<char*>(nullptr));
    return 127;
  });
  auto line = cordwell::test::readLine(plain, kWaitMs);
  double ms = secondsSince(start) * 1e3;
  cordwell::test::waitExit(plain, kWaitMs);
  return line ? ms : -1;
}

// The plain start of each turn is reported as the counter "spawn_ms".
void BM_SessionStartToReady(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  int turn = 0;
  for (auto _ : state) {
    bool plainFirst = ++turn % 2 == 0;
    double spawnMs = plainFirst ? plainStartMs() : 0;
    Clock::time_point start = Clock::now();
    cordwell::test::HostedSession session = cordwell::test::startTestSession();
    auto ready = cordwell::test::readLine(session, kWaitMs);
    state.SetIterationTime(secondsSince(start));
    state.PauseTiming();
    if (!ready || ready->find("\"ready\"") == std::string::npos) {
      state.SkipWithError("no ready line");
    }
    if (!ends(session)) state.SkipWithError("session did not end cleanly");
    if (!plainFirst) spawnMs = plainStartMs();
    if (spawnMs < 0) state.SkipWithError("plain start wrote no line");
    state.counters["spawn_ms"] = spawnMs;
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
