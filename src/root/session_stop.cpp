#include "root/root_session.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.h"
#include "ownership/coalition.h"
#include "platform/cgroup/browser_cgroup.h"
#include "platform/process/pidfd.h"
#include "root/devtools_relay.h"
#include "session/supervision_limits.h"

namespace cordwell {
namespace {

// Longest wait for the browser-output thread once the browser has ended: a data pipe
// the host no longer reads can hold the thread in its last write.
constexpr int kBrowserOutputEndWaitMs = 500;

// Kills the browser's cgroup outright, which needs no proof of any process in it (one
// whose executable is gone, say), and its pid namespace's first process with it; then
// proves that nothing else of the coalition but this process is left.
bool stopBrowser(RootSession& session) {
  uint64_t deadline = clockMs(true) + kGroupStopLimitMs;
  if (session.browserProcess) platform::pidFdSignal(session.browserProcess, SIGKILL);
  bool browserGone = platform::killBrowserCgroup(session.browserCgroup, kGroupStopLimitMs);
  return stopCoalition(session.shared.coalition, getpid(), msUntil(deadline)) && browserGone;
}

}  // namespace

// Does not depend on the control channel: with the peer gone the stopped message
// fails, but the coalition is still emptied and the record still marked.
void RootSession::stop(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (stopping) return;
    stopping = true;
    networkAllowed = false;
    shutdownConnections();
    if (listenerFd >= 0) shutdown(listenerFd, SHUT_RDWR);
  }
  bool processesStopped = stopBrowser(*this);
  // A browser's end ends its DevTools output too: the host hears of that
  // ("cdp-closed") before the stop that the end causes.
  if (reason == "browser-exited") awaitBrowserOutputEnd(*this, kBrowserOutputEndWaitMs);
  try {
    send({{"type", "stopped"}, {"reason", reason}, {"processesStopped", processesStopped}});
    // Reported only once the client session has taken it, with every line before it.
    if (drainControl()) shared.stopReported.store(1);
  } catch (...) {
    // The peer is gone; the watch agent and the client session learn of the stop
    // from the record.
  }
  shared.rootStopped.store(1);
}

}  // namespace cordwell
