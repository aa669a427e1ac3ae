// Bulk throughput, round-trip latency and connection churn through the proxy relay,
// side by side with a direct loopback connection to the same upstream. The upstream is a
// plain TCP source and echo, fast enough not to be the bottleneck: the relay forwards
// bytes without reading them, so it needs no SOCKS5 proxy to be measured.
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "browser/proxy_relay.h"
#include "bench_relay.h"
#include "base/local_socket.h"
#include "support/loopback_listener.h"
#include "support/read_exactly.h"

namespace cordwell {
namespace {

using test::readExactly;


// 'S' and an 8-byte count: the upstream writes that many bytes and closes.
// 'E': the upstream echoes everything until the end of the stream.
void serveConnection(int fd) {
  char kind;
  if (readExactly(fd, &kind, 1) && kind == 'S') {
    uint64_t count;
    if (readExactly(fd, &count, sizeof count)) {
      static const std::string chunk(1 << 20, 's');
      while (count > 0) {
        size_t n = count < chunk.size() ? count : chunk.size();
        if (!writeAll(fd, chunk.data(), n)) break;
        count -= n;
      }
    }
  } else if (kind == 'E') {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      if (!writeAll(fd, buffer, static_cast<size_t>(n))) break;
    }
  }
  close(fd);
}

int listenLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(fd, 256);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return fd;
}

int portOf(int fd) {
  struct sockaddr_in address {};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A client connection with Nagle's algorithm off, so that small requests go out at once.
int connectNoDelay(int port) {
  int fd = test::connectLoopback(port);
  int one = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The upstream and a session relaying to it, made once and kept for the process's
// life, as the root agent keeps its session.
struct Setup {
  int upstreamPort = 0;
  int relayPort = 0;
  Setup() {
    prepareRelayProcess();
    int upstream = listenLoopback();
    upstreamPort = portOf(upstream);
    std::thread([upstream] {
      for (;;) {
        int fd = accept4(upstream, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) std::thread(serveConnection, fd).detach();
      }
    }).detach();

    relayPort = startBenchRelay(upstreamPort);
  }
};

const Setup& setup() {
  static Setup instance;
  return instance;
}

// Reads `count` bytes from a fresh source connection through `port`; the bytes read.
uint64_t download(int port, uint64_t count) {
  int fd = connectNoDelay(port);
  if (fd < 0) return 0;
  char request[9];
  request[0] = 'S';
  std::memcpy(request + 1, &count, sizeof count);
  uint64_t received = 0;
  if (writeAll(fd, request, sizeof request)) {
    static thread_local std::vector<char> buffer(256 * 1024);
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) received += static_cast<uint64_t>(n);
  }
  close(fd);
  return received;
}

// Each row runs several times; bench/run-all interleaves the runs of the relay and of its
// direct baseline at random, so that both see the same moments of a noisy machine.
constexpr int kRepetitions = 5;

// Arguments: relayed (0 direct, 1 through the relay), concurrent connections.
void BM_Throughput(benchmark::State& state) {
  int port = state.range(0) == 1 ? setup().relayPort : setup().upstreamPort;
  int connections = static_cast<int>(state.range(1));
  uint64_t perConnection = (256ull << 20) / static_cast<uint64_t>(connections);
  uint64_t total = 0;
  for (auto _ : state) {
    std::atomic<uint64_t> received{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i) {
      clients.emplace_back([&] { received += download(port, perConnection); });
    }
    for (std::thread& client : clients) client.join();
    if (received != perConnection * static_cast<uint64_t>(connections)) {
      state.SkipWithError("short download");
      return;
    }
    total += received;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_Throughput)
    ->ArgNames({"relayed", "connections"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 64})
    ->Args({1, 64})
    ->Args({0, static_cast<int64_t>(kRelayConnectionLimit)})
    ->Args({1, static_cast<int64_t>(kRelayConnectionLimit)})
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One byte there and back on an open connection.
// The relay's added round trip, each relayed message beside a direct one on the same
// echo upstream, in alternating order, so that both see the same moments of a busy
// machine. Counters: the median round trip of each, in milliseconds.
void BM_RoundTripPaired(benchmark::State& state) {
  int relayed = connectNoDelay(setup().relayPort);
  int direct = connectNoDelay(setup().upstreamPort);
  for (int* fd : {&relayed, &direct}) {
    if (*fd >= 0 && !writeAll(*fd, "E", 1)) {
      close(*fd);
      *fd = -1;
    }
  }
  timePairedRoundTrips(state, relayed, direct, "relayed_ms", "direct_ms");
}
BENCHMARK(BM_RoundTripPaired)
    ->Iterations(5000)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A short-lived connection, as a browser opens many: connect, one byte there and back,
// close. Through the relay this includes admission and the upstream connect.
void BM_ConnectionChurn(benchmark::State& state) {
  int port = state.range(0) == 1 ? setup().relayPort : setup().upstreamPort;
  timeShortConnections(state, [port] {
    int fd = connectNoDelay(port);
    if (fd >= 0 && !writeAll(fd, "E", 1)) {
      close(fd);
      return -1;
    }
    return fd;
  });
}
BENCHMARK(BM_ConnectionChurn)
    ->ArgNames({"relayed"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2000)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace cordwell
