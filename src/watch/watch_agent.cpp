#include "watch/watch_agent.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/result_line.h"
#include "ownership/coalition.h"
#include "ownership/identity.h"
#include "platform/io/shared_word_wait.h"
#include "platform/process/pidfd_wait.h"
#include "platform/process/pinned_process.h"
#include "session/cleanup_launch.h"
#include "session/session_directory.h"
#include "session/shared_session.h"
#include "session/supervision_limits.h"

namespace cordwell {
namespace {

constexpr uint64_t kClaimLimitMs = 10000;

constexpr int64_t kTurnMs = 20;
// How long a root agent that reported its stop is given to exit: the stop it reports is
// the last thing it does, so its exit follows at once unless it hangs.
constexpr int64_t kStoppedExitMs = 500;

// What the watch agent keeps of the claim: it never reads these from the record again.
struct Watched {
  int pid = 0;
  ProcessToken token;
  Coalition coalition;
  // The claiming process, pinned once its token was verified: each turn reads its token
  // afresh through it, and its exit ends the wait between turns at once.
  platform::PinnedProcess pinned;
};

// What one turn saw, and the codes it leads to.
struct Observation {
  bool gone = false;
  bool rootStopped = false;
  bool silent = false;
  bool slept = false;
  bool leaseExpired = false;
  bool stalled = false;

  bool reasonToAct() const {
    return rootStopped || gone || silent || slept || leaseExpired || stalled;
  }
  uint64_t stopCode() const {
    if (slept) return 5;         // "system-sleep"
    if (leaseExpired) return 2;  // "lease-expired"
    if (gone) return 3;          // "guardian-exited"
    if (stalled) return 6;       // "no-progress"
    return 4;                    // "guardian-unresponsive"
  }
};

bool awaitClaim(const SharedSession& state, int& rootPid) {
  uint64_t start = clockMs(true);
  for (;;) {
    rootPid = static_cast<int>(state.rootPid.load());
    if (rootPid != 0) return true;
    if (clockMs(true) - start > kClaimLimitMs) return false;
    platform::waitWordChange(state.rootPid, 0, 10);  // woken by the claim
  }
}

// A root agent that cannot be confirmed as the very process that claimed counts as gone.
// Read through the pinned pidfd: a pid handed to another process can never answer.
bool stillThere(const Watched& root) {
  ProcessToken fresh;
  return platform::pinnedToken(root.pinned, fresh) == 0 && fresh == root.token;
}

// Pins the root agent whose token was just read, and proves the pinned process is the
// one that token names.
bool pinRoot(Watched& root) {
  return platform::pinProcess(root.pid, root.pinned) && stillThere(root);
}

// The token is read without asking whether the root agent is still running: the turn's
// wait that follows asks that (see the loop).
Observation observe(const SharedSession& state, const Watched& root, int64_t sleepLimit) {
  Observation seen;
  ProcessToken fresh;
  seen.gone = platform::pinnedTokenBeforeExitCheck(root.pinned, fresh) != 0 || !(fresh == root.token);
  uint64_t leaseUntil = state.leaseUntilMs.load();
  uint64_t progress = state.progressMs.load();
  uint64_t rootBeat = state.rootBeatMs.load();
  seen.rootStopped = state.rootStopped.load() != 0;
  bool phaseRunning = state.phaseRunning.load() != 0;
  uint64_t now = clockMs(true);
  int64_t gap = sleepGap();
  seen.silent = now - rootBeat > kHeartbeatLimitMs;
  seen.slept = gap > sleepLimit;
  seen.leaseExpired = leaseUntil != 0 && leaseUntil <= now;
  seen.stalled = progress != 0 && !phaseRunning && now - progress >= kNoProgressLimitMs;
  return seen;
}

}  // namespace

int watchAgent(const std::string& dir) {
  nlohmann::json config = readConfig(dir);
  Mapping mapping(dir + "/state", false);
  SharedSession& state = *mapping;

  Coalition own;
  if (!coalitionFor(getpid(), own) || !own.valid()) return 2;
  int64_t sleepLimit = initialSleepGap() + kSleepToleranceMs;

  Watched root;
  if (!awaitClaim(state, root.pid)) return 2;
  root.coalition = state.coalition;
  // Stopping the group must never stop the watcher itself: it is neither in the root
  // agent's cgroup nor below it.
  if (root.coalition.sameAs(own) || selfInCoalition(root.coalition)) return 2;
  if (auditFor(root.pid, root.token) != live || !(root.token == state.rootToken)) return 2;
  if (!pinRoot(root)) return 2;
  prepareListing(root.coalition, root.pid);

  state.watchPid.store(getpid());
  state.watchBeatMs.store(clockMs(true));
  state.watchReady.store(1);
  platform::wakeWordWaiters(state.watchReady);

  Observation seen;
  for (;;) {
    state.watchBeatMs.store(clockMs(true));
    seen = observe(state, root, sleepLimit);
    if (seen.reasonToAct()) {
      // A root agent that ends the session reports its stop and then exits: which of
      // the two a turn happens to see must not decide the reason, so its exit is
      // awaited, and only one that does not come counts as unresponsive.
      if (seen.rootStopped && !seen.gone && platform::waitExited(root.pinned.process, kStoppedExitMs)) {
        seen = observe(state, root, sleepLimit);
        seen.gone = true;
      }
      break;
    }
    // The turn's pause, cut short by the root agent's exit. Timing out, it also shows
    // the root agent still running after its token was read, which is what makes that
    // read count.
    if (platform::waitExited(root.pinned.process, kTurnMs)) {
      seen = observe(state, root, sleepLimit);
      seen.gone = true;
      break;
    }
  }

  if (state.stopCode.load() == 0) state.stopCode.store(seen.stopCode());
  // The root agent shows its executable to no other process (it is not dumpable), so a
  // listing made here cannot confirm it; it has been pinned since its token was verified,
  // and is killed through that pin first.
  platform::pidFdSignal(root.pinned.process, SIGKILL);
  // Then its whole cgroup, the browser's below it included, by the kernel: a process
  // there that cannot be proved (its executable gone, say) dies all the same. The listing
  // afterwards confirms that nothing is left.
  uint64_t deadline = clockMs(true) + kGroupStopLimitMs;
  bool killed = killCoalition(root.coalition, kGroupStopLimitMs);
  bool stopped = stopCoalition(root.coalition, 0, msUntil(deadline)) && killed;
  state.processesStopped.store(stopped ? 1 : 0);
  platform::wakeWordWaiters(state.processesStopped);
  if (!stopped) return 2;
  startCleanup(utf8(config["helper"]), dir, utf8(config["label"]));
  return 0;
}

}  // namespace cordwell
