// The DevTools relay with the fake browser: bulk browser output received by the host
// on the data pipe through the root agent, against the same writer into a raw pipe read
// directly; and the round trip of one "cdp-write" through the client session and the
// root agent to its reply line.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "direct_browser.h"
#include "session_host.h"

namespace cordwell::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFloodBytes = size_t{1} << 30;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads `total` bytes from `fd`. The clock starts when the first read returns, so
// neither side's start-up counts: `timedBytes` are those that arrived after it.
bool drain(int fd, size_t total, double& seconds, size_t& timedBytes) {
  static std::vector<char> buffer(size_t{1} << 20);
  size_t received = 0;
  size_t first = 0;
  Clock::time_point start;
  while (received < total) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (received == 0) {
      start = Clock::now();
      first = static_cast<size_t>(n);
    }
    received += static_cast<size_t>(n);
  }
  seconds = secondsSince(start);
  timedBytes = received - first;
  return timedBytes > 0;
}

const char* relayedFlood(double& seconds, size_t& timedBytes) {
  SessionHost session;
  if (!session.start() || !session.init(CORDWELL_FIXTURE_FAKE_BROWSER)) return "no session";
  nlohmann::json launch = session.launch({"--flood=" + std::to_string(kFloodBytes)});
  if (launch.value("ok", false) != true) return "launch refused";
  if (!session.data.pending.empty()) return "unexpected data before the flood";
  if (!drain(session.data.bytes, kFloodBytes, seconds, timedBytes)) return "flood cut short";
  if (!session.finish()) return "unclean end";
  return nullptr;
}

const char* directFlood(double& seconds, size_t& timedBytes) {
  DirectBrowser browser;
  const char* error = nullptr;
  if (!startDirect({CORDWELL_FIXTURE_FAKE_BROWSER, "--flood=" + std::to_string(kFloodBytes)}, 0, 0,
                   "", browser)) {
    error = "spawn failed";
  } else if (!drain(browser.output, kFloodBytes, seconds, timedBytes)) {
    error = "flood cut short";
  }
  endDirect(browser);
  return error;
}

// Argument: 1 through the session to the host's data pipe, 0 a raw pipe read directly.
void BM_DevToolsThroughput(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  bool relayed = state.range(0) == 1;
  size_t bytes = 0;
  for (auto _ : state) {
    double seconds = 0;
    size_t timedBytes = 0;
    const char* error = relayed ? relayedFlood(seconds, timedBytes) : directFlood(seconds, timedBytes);
    if (error != nullptr) {
      state.SkipWithError(error);
      break;
    }
    state.SetIterationTime(seconds);
    bytes += timedBytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DevToolsThroughput)->ArgNames({"relayed"})->Arg(1)->Arg(0)
    ->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

// Each iteration: one cdp-write request to its reply line. The fake browser echoes the
// message on the data pipe, which is drained outside the timed part.
void BM_CdpWriteRoundTrip(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  SessionHost session;
  if (!session.start() || !session.init(CORDWELL_FIXTURE_FAKE_BROWSER)) {
    return state.SkipWithError("no session");
  }
  if (session.launch({}).value("ok", false) != true) return state.SkipWithError("launch refused");
  std::string message = devtoolsMessage(1, "Browser.getVersion");
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    bool written = session.cdpWrite(message);
    state.SetIterationTime(secondsSince(start));
    if (!written) {
      state.SkipWithError("cdp-write refused");
      break;
    }
    if (session.data.read(message.size(), Clock::now() + std::chrono::milliseconds(kWaitMs)) != message) {
      state.SkipWithError("no echo");
      break;
    }
  }
  if (!session.finish() && !state.error_occurred()) state.SkipWithError("unclean end");
}
BENCHMARK(BM_CdpWriteRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1000)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace cordwell::bench
