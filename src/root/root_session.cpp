/*
 * Binds the session's fields into the contexts that the browser launch and the proxy relay work
 * on, decides whether the session may act, and cuts proxy traffic. Activity is recomputed on every
 * call from the shared lease and heartbeats, so an expired lease counts at once, before the
 * supervision loop notices it.
 */
#include "root/root_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.h"
#include "root/devtools_relay.h"
#include "session/supervision_limits.h"

namespace cordwell {

// Both contexts capture `this` or refer to its fields, so the session must outlive their users.
RootSession::RootSession(SharedSession& shared, int controlFd)
    : shared(shared),
      ownPid(getpid()),
      controlFd(controlFd),
      sleepGapBaseline(initialSleepGap()),
      launch{.executable = executable,
             .listenerFd = listenerFd,
             .sandbox = sandbox,
             .browserCgroup = browserCgroup,
             .coalition = shared.coalition,
             .active = [this] { return active(); },
             .launched = launched,
             .browserOwned = shared.browserOwned,
             .browserProcess = browserProcess,
             .cdpWriteFd = cdpWriteFd,
             .cdpReadFd = cdpReadFd,
             .relayDevtoolsOutput = [this] { startBrowserOutputRelay(*this); },
             .limits = browserLimits},
      proxy{.stateMutex = stateMutex,
            .networkAllowed = networkAllowed,
            .ownershipConfirmed = ownershipConfirmed,
            .active = [this] { return active(); },
            .connections = connections,
            .policy = destinationPolicy,
            .policyVersion = policyVersion,
            .refusals = refusals,
            .upstreamPort = upstreamPort,
            .listenerFd = listenerFd,
            .browserNetworkIsolated = browserNetworkIsolated} {}

bool RootSession::active() {
  uint64_t leaseUntil = shared.leaseUntilMs.load();
  uint64_t watchBeat = shared.watchBeatMs.load();
  uint64_t rootBeat = shared.rootBeatMs.load();
  // Read after the beats: a beat newer than `now` would wrap the unsigned subtractions below into
  // a huge age.
  uint64_t now = clockMs(true);
  if (stopping || !initialized || leaseUntil == 0 || leaseUntil <= now) return false;
  if (sleepGap() > sleepGapBaseline + kSleepToleranceMs) return false;
  if (now - watchBeat > kHeartbeatLimitMs) return false;
  return now - rootBeat <= kHeartbeatLimitMs;
}

// An unconfirmed ownership sample cuts the connections but leaves networkAllowed as it was; this
// withdraws the permission too.
void RootSession::revoke() {
  networkAllowed = false;
  shutdownConnections();
}

// Locks stateMutex itself, so a caller already holding it would deadlock.
bool RootSession::isStopping() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return stopping;
}

// Shutting down rather than closing: the relay threads still own the descriptors and
// see their next read or write fail.
void RootSession::shutdownConnections() {
  for (int fd : connections) shutdown(fd, SHUT_RDWR);
}

}  // namespace cordwell
