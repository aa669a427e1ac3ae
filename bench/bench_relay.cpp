#include "bench_relay.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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

}  // namespace

void prepareRelayProcess() {
  signal(SIGPIPE, SIG_IGN);
  replaceClockSource(frozenClock, frozenClock);
}

int startBenchRelay(int upstreamPort, const std::function<void(RootSession&)>& configure) {
  auto* record = new SharedSession();
  record->magic = kSharedSessionMagic;
  record->watchBeatMs = kFrozenMs;
  record->rootBeatMs = kFrozenMs;
  record->leaseUntilMs = kFrozenMs + 300000;
  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  auto* session = new RootSession(*record, pair[0]);
  if (configure) configure(*session);
  ProxyListener listener = openProxyListener();
  session->listenerFd = listener.fd;
  session->upstreamPort = upstreamPort;
  session->initialized = true;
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

}  // namespace cordwell
