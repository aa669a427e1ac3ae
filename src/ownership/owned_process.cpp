/*
 * Reads the identity behind a pid, compares it with what the caller expects, and sends a signal
 * only when the two agree. Each path ends by writing one JSON line and returning 0 for a settled
 * answer or 1 for an unconfirmed one. A mismatch counts as settled: the process is reported with
 * matches false and gets no signal.
 */
#include "ownership/owned_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "base/result_line.h"
#include "base/utf8_text.h"
#include "ownership/identity.h"
#include "platform/process/pidfd_signal.h"
#include "platform/time/clock.h"

namespace cordwell {
namespace {

constexpr uint64_t stopWaitNanoseconds = 5'000'000'000ull;

int goneResult() {
  emit(nlohmann::json{{"matches", false}, {"ok", true}, {"running", false}});
  return 0;
}

int failure(const char* code) {
  emit(failureLine(code));
  return 1;
}

int report(int pid, const Identity& identity, bool matches) {
  // A Linux path may hold any bytes, but JSON text must be UTF-8, and nlohmann's dump throws on
  // other bytes by default.
  if (!isValidUtf8(identity.imagePath)) {
    return failure("PROCESS_STATE_UNCONFIRMED");
  }
  emit(nlohmann::json{{"ok", true},
                      {"running", true},
                      {"matches", matches},
                      {"pid", pid},
                      {"startTicks", identity.startTicks},
                      {"imagePath", identity.imagePath}});
  return 0;
}

bool sameText(const std::string& actual, const char* expected) {
  return actual.size() == std::strlen(expected) && actual == expected;
}

// Waits until the identity's instance is gone: its pid is free or names another one.
int awaitGone(const Identity& identity) {
  uint64_t start = platform::continuousNanoseconds();
  for (;;) {
    ProcessToken fresh;
    int result = auditFor(identity.token.pid(), fresh);
    // An unconfirmed read proves nothing, so polling goes on until a later read settles it or five
    // seconds have passed.
    if (result == gone || (result == live && fresh != identity.token)) return goneResult();
    if (platform::continuousNanoseconds() - start >= stopWaitNanoseconds) {
      return failure("PROCESS_STOP_UNCONFIRMED");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int ownedProcessCommand(OwnedProcessMode mode, int pid, const char* expectedStartTicks,
                        const char* expectedImagePath) {
  Identity identity;
  int result = identityFor(pid, identity);
  if (result == gone) return goneResult();
  if (result != live) return failure("PROCESS_STATE_UNCONFIRMED");

  // Without an expected start time any live process matches; a start time given without a path
  // never does.
  bool matches = expectedStartTicks == nullptr ||
                 (sameText(identity.startTicks, expectedStartTicks) &&
                  expectedImagePath != nullptr && sameText(identity.imagePath, expectedImagePath));

  if (mode == OwnedProcessMode::suspend && matches) {
    if (platform::signalByToken(identity.token, SIGSTOP) != 0) {
      return failure("PROCESS_SUSPEND_UNCONFIRMED");
    }
  } else if (mode == OwnedProcessMode::stop && matches) {
    // ESRCH means the process ended before the signal, so the wait still runs to confirm it.
    if (platform::signalByToken(identity.token, SIGKILL) != 0 && errno != ESRCH) {
      return failure("PROCESS_STOP_UNCONFIRMED");
    }
    return awaitGone(identity);
  }
  return report(pid, identity, matches);
}

}  // namespace cordwell
