// How fast the end of a root agent reaches the host: from a SIGKILL of the root agent of
// a session with a launched fake browser until the client session's "stopped" line.
#include <signal.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "session_host.h"

namespace cordwell::bench {
namespace {

using Clock = std::chrono::steady_clock;

bool isStopped(const std::string& line) {
  nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
  return message.is_object() && message.value("type", "") == "stopped";
}

void BM_RootKillToStoppedLine(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    SessionHost session;
    if (!session.start() || !session.init(CORDWELL_FIXTURE_FAKE_BROWSER) ||
        session.launch({"--renderers=3"}).value("ok", false) != true) {
      state.SkipWithError("no session with a fake browser");
      break;
    }
    Clock::time_point start = Clock::now();
    kill(session.rootPid, SIGKILL);
    bool stopped = false;
    while (auto line = test::readLine(session.host, kWaitMs)) {
      if ((stopped = isStopped(*line))) break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!stopped) state.SkipWithError("no stopped line");
    if (!session.finish() && !state.error_occurred()) state.SkipWithError("unclean end");
  }
}
BENCHMARK(BM_RootKillToStoppedLine)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace cordwell::bench
