// The control channel under a burst: a host writes N "status" requests at once, as a
// host that pipelines does, and reads the replies meanwhile; the time from the first
// byte written to the last reply read.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/local_socket.h"
#include "session_host.h"

namespace cordwell::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::string statusBurst(int64_t requests) {
  std::string burst;
  for (int64_t i = 1; i <= requests; ++i) {
    burst += R"({"id":")" + std::to_string(i) + R"(","command":"status"})" "\n";
  }
  return burst;
}

// Reads replies until the one to request `requests`; false when one is missing, comes
// out of order, or fails.
bool answeredInOrder(SessionHost& session, int64_t requests) {
  int64_t expected = 1;
  while (expected <= requests) {
    auto line = test::readLine(session.host, kWaitMs);
    if (!line) return false;
    nlohmann::json reply = nlohmann::json::parse(*line, nullptr, false);
    if (!reply.is_object() || !reply.contains("id")) continue;  // an event
    if (reply["id"] != std::to_string(expected) || reply.value("ok", false) != true) return false;
    ++expected;
  }
  return true;
}

void BM_PipelinedStatusBurst(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  std::string burst = statusBurst(state.range(0));
  for (auto _ : state) {
    SessionHost session;
    if (!session.start() || !session.init(CORDWELL_FIXTURE_FAKE_BROWSER)) {
      state.SkipWithError("no session");
      break;
    }
    Clock::time_point start = Clock::now();
    bool written = false;
    std::thread writer([&] { written = writeAll(session.host.input, burst.data(), burst.size()); });
    bool answered = answeredInOrder(session, state.range(0));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    writer.join();
    if (!written || !answered) {
      state.SkipWithError("burst not answered in order");
      break;
    }
    if (!session.finish()) {
      state.SkipWithError("unclean end");
      break;
    }
  }
}
BENCHMARK(BM_PipelinedStatusBurst)->ArgNames({"requests"})->Arg(7000)->Arg(100000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace cordwell::bench
