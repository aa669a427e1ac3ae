/*
 * Meters refusal reports with a token bucket refilled from the time elapsed at each call, so no
 * timer is needed. Nothing here locks, so the caller must keep calls on one log from overlapping.
 */
#include "browser/refusal_log.h"

#include <algorithm>

#include "base/utf8_text.h"

namespace cordwell {
namespace {

constexpr double kBurst = 20;
constexpr double kPerSecond = 10;
// Reports waiting for the main thread beyond this are held back like the rate's.
constexpr size_t kPendingLimit = 64;

}  // namespace

void noteRefusal(RefusalLog& log, std::string_view host, uint16_t port, const Verdict& verdict) {
  ++log.refused;
  auto now = std::chrono::steady_clock::now();
  // A zero time point marks a log not yet used, which starts with the full burst.
  if (log.refilled == std::chrono::steady_clock::time_point{}) {
    log.allowance = kBurst;
  } else {
    double seconds = std::chrono::duration<double>(now - log.refilled).count();
    // From an allowance of 0, half a second restores 5 reports; two seconds or more restore 20.
    log.allowance = std::min(kBurst, log.allowance + seconds * kPerSecond);
  }
  log.refilled = now;
  if (log.allowance < 1 || log.pending.size() >= kPendingLimit) {
    ++log.unreported;
    ++log.unreportedSinceLast;
    return;
  }
  log.allowance -= 1;
  log.pending.push_back({withReplacementCharacters(host), port, verdict.list, verdict.rule,
                         log.unreportedSinceLast});
  log.unreportedSinceLast = 0;
}

std::vector<RefusalReport> takeRefusals(RefusalLog& log) {
  std::vector<RefusalReport> taken;
  taken.swap(log.pending);
  return taken;
}

}  // namespace cordwell
