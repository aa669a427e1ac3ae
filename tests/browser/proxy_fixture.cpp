#include "browser/proxy_fixture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "base/clock.h"
#include "browser/proxy_listener.h"
#include "support/frozen_clock.h"

namespace cordwell::test {
namespace {

// Sessions are kept for the process's life, as the agent keeps its one session: a
// detached proxy thread may still be on its way out when a test ends.
std::vector<void*>* const retired = new std::vector<void*>;  // never freed: stays reachable

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

bool readToEnd(int fd, std::string& out, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[65536];
  for (;;) {
    struct pollfd readable = {fd, POLLIN, 0};
    int ready = poll(&readable, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out.append(buffer, static_cast<size_t>(n));
  }
}

bool endsWithin(int fd, int timeoutMs) {
  std::string dropped;
  return readToEnd(fd, dropped, timeoutMs);
}

void ProxyRelayTest::SetUp() {
  signal(SIGPIPE, SIG_IGN);
  freezeClocks(kStartMs);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  controlFd = pair[0];
  hostFd = pair[1];
  record = claimedRecord(kStartMs);
  record->leaseUntilMs = kStartMs + 100000;
  session = std::make_unique<RootSession>(*record, controlFd);
}

void ProxyRelayTest::TearDown() {
  // The stop shuts the listener and every relayed connection down; the relay threads
  // then leave `connections` and end.
  session->stop("requested");
  EXPECT_TRUE(socketsBecome(0)) << "relay threads still hold descriptors";
  // The listener stays open, as in the agent, but no longer accepts.
  if (session->listenerFd >= 0) {
    EXPECT_LT(connectLoopback(listenerPort), 0) << "the listener still accepts";
  }
  close(controlFd);
  close(hostFd);
  retired->push_back(session.release());
  retired->push_back(record.release());
  thawClocks();
}

void ProxyRelayTest::openListener(int upstreamPort) {
  std::lock_guard<std::mutex> lock(session->stateMutex);
  ProxyListener listener = openProxyListener();
  session->listenerFd = listener.fd;
  session->upstreamPort = upstreamPort;
  session->initialized = true;
  listenerPort = listener.port;
  std::thread(acceptConnections, std::ref(session->proxy)).detach();
}

nlohmann::json ProxyRelayTest::command(const nlohmann::json& request) {
  return session->dispatch(request);
}

size_t ProxyRelayTest::sockets() { return command({{"command", "status"}})["sockets"]; }

bool ProxyRelayTest::socketsBecome(size_t count, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(session->stateMutex);
      if (session->connections.size() == count) return true;
    }
    if (remainingMs(deadline) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ProxyRelayTest::advanceClock(uint64_t ms) { advanceClocks(ms); }

}  // namespace cordwell::test
