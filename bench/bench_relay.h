#pragma once
// What the relay benchmarks share: a root session relaying to an upstream of the
// benchmark's own, on a frozen clock, and the loop that times short connections.
#include <functional>

#include <benchmark/benchmark.h>

namespace cordwell {

class RootSession;

// Freezes the session clock where every relay of the process sees a live lease, and
// ignores SIGPIPE as the agent does. Call before starting relays.
void prepareRelayProcess();

// A session relaying to 127.0.0.1:`upstreamPort`, made once and kept for the process's
// life, as the root agent keeps its session; `configure` may set more of the session
// before it relays (a destination policy). The relay listener's port.
int startBenchRelay(int upstreamPort, const std::function<void(RootSession&)>& configure = {});

// Each iteration: a connection by `open` (-1 for a failure), one byte there and back,
// and its close.
void timeShortConnections(benchmark::State& state, const std::function<int()>& open);

// Each iteration: one byte there and back on `first` and on `second` (both open, echoing),
// in alternating order, so that both see the same moments of a busy machine. The counters
// `firstName` and `secondName` get the median round trip of each, in milliseconds. Both
// are closed at the end.
void timePairedRoundTrips(benchmark::State& state, int first, int second, const char* firstName,
                          const char* secondName);

}  // namespace cordwell
