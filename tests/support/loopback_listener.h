#pragma once
// Loopback TCP endpoints for tests and benchmarks: a listener on a port of the system's
// choice, a client connection, and an upstream behind a listener that sends without end,
// standing for a long download.
#include <atomic>
#include <cstdint>
#include <thread>

namespace cordwell::test {

struct LoopbackListener {
  LoopbackListener();
  ~LoopbackListener();
  // The next connection, or -1 when none came within `timeoutMs`.
  int acceptWithin(int timeoutMs);
  // Whether a connection is waiting to be accepted.
  bool pending();
  int fd = -1;
  int port = 0;
};

// A new connection to 127.0.0.1:`port` (close-on-exec), or -1.
int connectLoopback(int port);

// Accepts one connection on `listener` (waiting up to 20 s) and writes to it until the
// connection fails, counting what it wrote.
struct EndlessSource {
  explicit EndlessSource(LoopbackListener& listener);
  ~EndlessSource();
  int fd = -1;
  std::atomic<uint64_t> sent{0};
  std::thread worker;
};

}  // namespace cordwell::test
