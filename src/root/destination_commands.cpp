/*
 * Turns policy requests into a shared, read-only policy object that the session swaps whole,
 * raising a version number with each swap. A request is parsed before the session changes, so a
 * parse that throws leaves the old policy in force. Refusals go the other way: they wait in the
 * session under stateMutex until one batch is taken and sent to the host.
 */
#include "root/destination_commands.h"

#include <mutex>
#include <vector>

#include "base/failure.h"
#include "browser/refusal_log.h"
#include "root/root_session.h"

namespace cordwell {
namespace {

// A policy with no rules is no policy: the relay then passes every byte on unread.
std::shared_ptr<const DestinationPolicy> policyFrom(const nlohmann::json& value) {
  if (value.is_null()) return nullptr;
  auto policy = std::make_shared<DestinationPolicy>(parseDestinationPolicy(value));
  if (policy->rules() == 0) return nullptr;
  return policy;
}

}  // namespace

InitialPolicy readInitialPolicy(const nlohmann::json& request) {
  auto network = request.find("network");
  // Without the key there is no policy, whereas networkPolicyCommand insists on its own key.
  if (network == request.end()) return {};
  return {policyFrom(*network)};
}

void setDestinationPolicy(RootSession& session, std::shared_ptr<const DestinationPolicy> policy) {
  session.destinationPolicy = std::move(policy);
  // The relay judges its open connections again at its next periodic turn.
  ++session.policyVersion;
}

nlohmann::json networkPolicyCommand(RootSession& session, const nlohmann::json& request) {
  auto value = request.find("policy");
  // A missing key is an error, while an explicit null removes the policy.
  if (value == request.end()) fail("network-policy");
  std::shared_ptr<const DestinationPolicy> policy = policyFrom(*value);
  // Counted before the move below, which leaves this pointer null.
  uint64_t rules = policy ? policy->rules() : 0;
  setDestinationPolicy(session, std::move(policy));
  return {{"rules", rules}};
}

nlohmann::json networkPolicyStatus(RootSession& session) {
  uint64_t rules = session.destinationPolicy ? session.destinationPolicy->rules() : 0;
  return {{"rules", rules},
          {"refused", session.refusals.refused},
          {"unreported", session.refusals.unreported}};
}

void reportRefusals(RootSession& session) {
  std::vector<RefusalReport> reports;
  {
    // Held only while the batch is taken, so the sends below do not keep others waiting for the
    // session's state. A caller already holding this mutex would deadlock.
    std::lock_guard<std::mutex> lock(session.stateMutex);
    if (session.refusals.pending.empty()) return;
    reports = takeRefusals(session.refusals);
  }
  for (const RefusalReport& report : reports) {
    // An empty rule goes out as JSON null.
    session.send({{"type", "network-refused"},
                  {"host", report.host},
                  {"port", report.port},
                  {"list", report.list},
                  {"rule", report.rule.empty() ? nlohmann::json() : nlohmann::json(report.rule)},
                  {"unreported", report.unreported}});
  }
}

}  // namespace cordwell
