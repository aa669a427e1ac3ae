// The destination policy's cost at the relay: connection set-up (the SOCKS5 greeting and
// request, then one byte there and back) through a relay with a policy of 1000 rules,
// beside the same through a relay without one, which passes the opening on unread; and
// a round trip and a bulk download on connections opened through each. The upstream is
// a minimal SOCKS5 server in this process (the relay's cost, not a proxy's, is measured).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_relay.h"
#include "base/local_socket.h"
#include "browser/destination_policy.h"
#include "root/root_session.h"
#include "support/loopback_listener.h"
#include "support/read_exactly.h"

namespace cordwell {
namespace {

using test::readExactly;

constexpr int kRepetitions = 5;
const std::string kHost = "www.bench.allowed.test";

// Answers the SOCKS5 greeting and a CONNECT request, then 'E' echoes until the end and
// 'S' with an 8-byte count sends that many bytes.
void serveSocks(int fd) {
  char greeting[3];
  char head[5];
  if (readExactly(fd, greeting, 3) && writeAll(fd, "\x05\x00", 2) && readExactly(fd, head, 5)) {
    std::string rest(static_cast<unsigned char>(head[4]) + 2, '\0');
    static const char reply[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    char kind;
    if (readExactly(fd, rest.data(), rest.size()) && writeAll(fd, reply, sizeof reply) &&
        readExactly(fd, &kind, 1)) {
      if (kind == 'E') {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
          if (!writeAll(fd, buffer, static_cast<size_t>(n))) break;
        }
      } else if (kind == 'S') {
        uint64_t count;
        static const std::string chunk(1 << 20, 's');
        if (readExactly(fd, &count, sizeof count)) {
          while (count > 0) {
            size_t n = std::min<uint64_t>(count, chunk.size());
            if (!writeAll(fd, chunk.data(), n)) break;
            count -= n;
          }
        }
      }
    }
  }
  close(fd);
}

// 1000 rules of every kind, with many prefix lengths, none matching kHost but its wildcard.
nlohmann::json thousandRules() {
  nlohmann::json allow = nlohmann::json::array();
  nlohmann::json deny = nlohmann::json::array({"private"});
  for (int i = 0; i < 400; ++i) allow.push_back("site" + std::to_string(i) + ".example.com");
  for (int i = 0; i < 299; ++i) allow.push_back("*.zone" + std::to_string(i) + ".example.net");
  allow.push_back("*.allowed.test");
  for (int i = 0; i < 200; ++i) {
    deny.push_back(std::to_string(11 + i % 200) + "." + std::to_string(i) + ".0.0/" +
                   std::to_string(8 + i % 25));
  }
  for (int i = 0; i < 99; ++i) deny.push_back("2001:db8:" + std::to_string(i) + "::/" +
                                             std::to_string(32 + i % 97));
  deny.push_back("blocked.allowed.test");
  return {{"allow", allow}, {"deny", deny}};
}

struct Relay {
  int port = 0;
};

// A session relaying to the SOCKS5 upstream at `upstreamPort`, with or without the
// policy.
Relay startRelay(int upstreamPort, bool withPolicy) {
  return {startBenchRelay(upstreamPort, [withPolicy](RootSession& session) {
    if (!withPolicy) return;
    session.destinationPolicy =
        std::make_shared<DestinationPolicy>(parseDestinationPolicy(thousandRules()));
    session.policyVersion = 1;
  })};
}

struct Setup {
  Relay plain;
  Relay screened;
  Setup() {
    prepareRelayProcess();
    auto* upstream = new test::LoopbackListener();
    int fd = upstream->fd;
    std::thread([fd] {
      for (;;) {
        int accepted = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) std::thread(serveSocks, accepted).detach();
      }
    }).detach();
    plain = startRelay(upstream->port, false);
    screened = startRelay(upstream->port, true);
  }
};

const Setup& setup() {
  static Setup instance;
  return instance;
}

int portFor(int64_t withPolicy) {
  return withPolicy == 1 ? setup().screened.port : setup().plain.port;
}

// A connection through the relay at `port` to kHost, with its first byte `kind` sent.
int openSocks(int port, char kind) {
  int fd = test::connectLoopback(port);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string request = std::string("\x05\x01\x00\x03", 4) + static_cast<char>(kHost.size()) +
                        kHost + std::string("\x01\xbb", 2);
  char answer[10];
  if (!writeAll(fd, "\x05\x01\x00", 3) || !readExactly(fd, answer, 2) ||
      !writeAll(fd, request.data(), request.size()) || !readExactly(fd, answer, 10) ||
      answer[1] != 0 || !writeAll(fd, &kind, 1)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connect, the SOCKS5 opening, one byte there and back, close.
void BM_SocksSetup(benchmark::State& state) {
  int port = portFor(state.range(0));
  timeShortConnections(state, [port] { return openSocks(port, 'E'); });
}
BENCHMARK(BM_SocksSetup)
    ->ArgNames({"policy"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2000)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One byte there and back on an open connection, alternating between a connection
// through each relay. Counters: the median round trip of each, in milliseconds.
void BM_PolicyRoundTripPaired(benchmark::State& state) {
  timePairedRoundTrips(state, openSocks(portFor(1), 'E'), openSocks(portFor(0), 'E'), "policy_ms",
                       "plain_ms");
}
BENCHMARK(BM_PolicyRoundTripPaired)
    ->Iterations(5000)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// 256 MiB on one connection opened through each relay.
void BM_PolicyThroughput(benchmark::State& state) {
  int port = portFor(state.range(0));
  constexpr uint64_t kBytes = 256ull << 20;
  uint64_t total = 0;
  for (auto _ : state) {
    int fd = openSocks(port, 'S');
    uint64_t received = 0;
    if (fd >= 0 && writeAll(fd, &kBytes, sizeof kBytes)) {
      std::vector<char> buffer(1 << 20);
      ssize_t n;
      while ((n = read(fd, buffer.data(), buffer.size())) > 0) received += static_cast<uint64_t>(n);
    }
    if (fd >= 0) close(fd);
    if (received != kBytes) {
      state.SkipWithError("short download");
      return;
    }
    total += received;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_PolicyThroughput)
    ->ArgNames({"policy"})
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace cordwell
