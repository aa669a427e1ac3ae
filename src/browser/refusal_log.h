#pragma once
// The destinations the policy refused, kept for the host: every refusal is counted, and
// reports wait here until the session's main thread sends them. Reports are rate-limited
// (a burst, then a steady rate) so that a browser refusing in a loop cannot flood the
// host: what the limit holds back is counted, and the next report says how many.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "browser/destination_policy.h"

namespace cordwell {

struct RefusalReport {
  std::string host;  // valid UTF-8
  uint16_t port = 0;
  std::string list;  // "deny", "allow", or "name" for a host that is not a host name
  std::string rule;  // the deny rule that matched; empty otherwise
  uint64_t unreported = 0;  // refusals held back since the previous report
};

struct RefusalLog {
  uint64_t refused = 0;
  uint64_t unreported = 0;  // in all
  uint64_t unreportedSinceLast = 0;
  std::vector<RefusalReport> pending;
  double allowance = 0;  // reports that may go out now
  std::chrono::steady_clock::time_point refilled{};
};

// Counts a refusal and queues its report when the rate allows. `host` is any bytes.
void noteRefusal(RefusalLog& log, std::string_view host, uint16_t port, const Verdict& verdict);
// The reports waiting, oldest first; the log keeps none of them.
std::vector<RefusalReport> takeRefusals(RefusalLog& log);

}  // namespace cordwell
