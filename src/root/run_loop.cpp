#include "root/root_session.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/protocol_values.h"
#include "ownership/coalition.h"
#include "root/destination_commands.h"
#include "session/supervision_limits.h"

namespace cordwell {
namespace {

constexpr uint64_t kStallMs = 120000;
constexpr int kTurnMs = 20;

}  // namespace

void RootSession::run() {
  loopThread = std::this_thread::get_id();
  send({{"type", "ready"},
        {"protocol", 2},
        {"nativePid", getpid()},
        {"watchPid", static_cast<uint64_t>(shared.watchPid.load())},
        {"ownership", kOwnershipScheme}});
  supervise();
  // Lines written after the stop (the reply to "stop" itself) still reach the client
  // session before the process ends.
  drainControl();
}

void RootSession::supervise() {
  std::string pending;
  while (!isStopping()) {
    uint64_t watchBeat = shared.watchBeatMs.load();
    uint64_t rootBeat = shared.rootBeatMs.load();
    uint64_t progress = shared.progressMs.load();
    uint64_t now = clockMs(true);
    if (now - watchBeat > kHeartbeatLimitMs) return stop("watchdog-lost");
    if (sleepGap() > sleepGapBaseline + kSleepToleranceMs) return stop("system-sleep");
    uint64_t leaseUntil = shared.leaseUntilMs.load();
    if (leaseUntil != 0 && leaseUntil <= now) return stop("lease-expired");
    if (initialized && phase != "running") {
      uint64_t idle = now - progress;
      if (idle >= kNoProgressLimitMs) return stop("no-progress");
      if (idle >= kStallMs && !stalledSent) {
        stalledSent = true;
        send({{"type", "stalled"}, {"phase", phase}});
      }
    }
    if (launched) {
      if (!sampleOwnership(rootBeat)) return;
    } else {
      shared.rootBeatMs.store(clockMs(true));
    }

    reportRefusals(*this);
    // Requests held back while their replies waited for the client session.
    handleLines(pending);
    if (isStopping()) return;
    // Neither side waits for the other: requests are read only while the replies
    // waiting for the socket stay under their bound, and those are written as the
    // socket takes them.
    size_t waiting = outgoingWaiting();
    short events = 0;
    if (waiting < kOutgoingLimit) events |= POLLIN;
    if (waiting > 0) events |= POLLOUT;
    struct pollfd control = {controlFd, events, 0};
    int ready = poll(&control, 1, kTurnMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (control.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return stop("client-exited");
    }
    if (ready == 0) continue;
    if (control.revents & POLLOUT) flushControl();
    if (control.revents & POLLIN) {
      if (!readControl(pending)) return stop("control-closed");
      handleLines(pending);
    }
  }
}

// The root heartbeat is refreshed only by confirmed samples, so ownership that stays
// unconfirmed for more than 2000 ms ends the session here and makes the watch agent
// act.
bool RootSession::sampleOwnership(uint64_t rootBeat) {
  if (clockMs(true) - rootBeat > kHeartbeatLimitMs) {
    stop("ownership-unconfirmed");
    return false;
  }
  std::vector<Identity> list;
  std::string issue;
  bool confirmed = members(shared.coalition, ownPid, list, &issue);
  if (clockMs(true) - rootBeat > kHeartbeatLimitMs) {
    stop("ownership-unconfirmed");
    return false;
  }
  uint64_t t = clockMs(true);
  std::unique_lock<std::mutex> lock(stateMutex);
  if (!confirmed) {
    if (ownershipConfirmed) {
      pauseStartedMs = t;
      ++ownershipPauses;
      shutdownConnections();
    }
    ownershipConfirmed = false;
    ownershipSampleIssue = issue;
    return true;
  }
  if (!ownershipConfirmed) {
    ++ownershipRecoveries;
    ownershipLongestPauseMs = std::max(ownershipLongestPauseMs, t - pauseStartedMs);
  }
  ownershipConfirmed = true;
  pauseStartedMs = 0;
  ownershipSampleIssue.clear();
  lock.unlock();
  if (list.empty()) {
    stop("browser-exited");
    return false;
  }
  shared.rootBeatMs.store(clockMs(true));
  return true;
}

}  // namespace cordwell
