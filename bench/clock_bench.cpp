// The reads that the agents make on every turn of their loops: the clocks and a word of
// the shared record. Each must stay a user-space read without a lock.
#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "session/shared_session.h"
#include "support/temp_dir.h"

namespace {

void BM_ClockMsContinuous(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cordwell::clockMs(true));
}
BENCHMARK(BM_ClockMsContinuous);

void BM_SleepGap(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cordwell::sleepGap());
}
BENCHMARK(BM_SleepGap);

void BM_SharedRecordHeartbeatRead(benchmark::State& state) {
  cordwell::test::TempDir dir;
  cordwell::Mapping record(dir / "state", true);
  for (auto _ : state) benchmark::DoNotOptimize(record->watchBeatMs.load());
}
BENCHMARK(BM_SharedRecordHeartbeatRead);

}  // namespace
