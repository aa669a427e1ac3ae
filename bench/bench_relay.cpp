/*
 * Builds a root session around a hand-filled shared record, runs its relay on a detached thread,
 * and times one-byte echoes over connections that the caller supplies. The record's heartbeats and
 * lease are stamped in frozen time, so the clock must be replaced before a relay starts.
 */
#include "bench_relay.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/local_socket.h"
#include "browser/proxy_listener.h"
#include "root/root_session.h"
#include "session/shared_session.h"
#include "support/read_exactly.h"

namespace cordwell {
namespace {

constexpr uint64_t kFrozenMs = 1000000;
uint64_t frozenClock() { return kFrozenMs * 1000000; }

bool roundTrip(int fd) {
  char byte = 'x';
  return writeAll(fd, &byte, 1) && test::readExactly(fd, &byte, 1);
}

// Sorts the caller's samples in place; an even count gives the upper middle, so four samples yield
// the third smallest.
double median(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

void prepareRelayProcess() {
  signal(SIGPIPE, SIG_IGN);
  replaceClockSource(frozenClock, frozenClock);
}

int startBenchRelay(int upstreamPort, const std::function<void(RootSession&)>& configure) {
  // Neither the record nor the session is ever deleted, because the detached thread goes on using
  // them after this returns.
  auto* record = new SharedSession();
  record->magic = kSharedSessionMagic;
  record->watchBeatMs = kFrozenMs;
  record->rootBeatMs = kFrozenMs;
  // Ends at 1300000 while the clock stays at 1000000, so the lease never runs out however long a
  // benchmark takes.
  record->leaseUntilMs = kFrozenMs + 300000;
  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  auto* session = new RootSession(*record, pair[0]);
  if (configure) configure(*session);
  ProxyListener listener = openProxyListener();
  session->listenerFd = listener.fd;
  session->upstreamPort = upstreamPort;
  session->initialized = true;
  // Started last, so that the thread finds the policy, listener and upstream port already set.
  std::thread(acceptConnections, std::ref(session->proxy)).detach();
  return listener.port;
}

void timeShortConnections(benchmark::State& state, const std::function<int()>& open) {
  for (auto _ : state) {
    int fd = open();
    char byte = 'x';
    if (fd < 0 || !writeAll(fd, &byte, 1) || !test::readExactly(fd, &byte, 1)) {
      if (fd >= 0) close(fd);
      state.SkipWithError("connection failed");
      break;
    }
    close(fd);
  }
}

void timePairedRoundTrips(benchmark::State& state, int first, int second, const char* firstName,
                          const char* secondName) {
  if (first < 0 || second < 0) state.SkipWithError("no connection");
  std::vector<double> firstMs, secondMs;
  using Clock = std::chrono::steady_clock;
  auto timed = [](int fd, std::vector<double>& samples) {
    Clock::time_point start = Clock::now();
    bool done = roundTrip(fd);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return done;
  };
  bool firstFirst = false;
  for (auto _ : state) {
    if (state.error_occurred()) break;
    // Flipped before use: the first iteration times `first` first, the second `second`.
    firstFirst = !firstFirst;
    // A failed trip short-circuits the other; its sample is still stored, but the error keeps both
    // medians from being reported.
    bool done = firstFirst ? timed(first, firstMs) && timed(second, secondMs)
                           : timed(second, secondMs) && timed(first, firstMs);
    if (!done) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  if (!state.error_occurred()) {
    state.counters[firstName] = median(firstMs);
    state.counters[secondName] = median(secondMs);
  }
  if (first >= 0) close(first);
  if (second >= 0) close(second);
}

}  // namespace cordwell
