#pragma once
// The destination policy of the browser's network: given at "init" (its "network" key)
// or replaced by "network-policy", enforced by the proxy relay, whose refusals reach the
// host as "network-refused" events.
#include <memory>

#include <nlohmann/json.hpp>

#include "browser/destination_policy.h"

namespace cordwell {

class RootSession;

// Reads the "network" key of an "init" request before anything changes; sets the policy
// once "init" has succeeded. The caller holds stateMutex.
struct InitialPolicy {
  std::shared_ptr<const DestinationPolicy> policy;
};
InitialPolicy readInitialPolicy(const nlohmann::json& request);
void setDestinationPolicy(RootSession& session, std::shared_ptr<const DestinationPolicy> policy);

// "network-policy": "policy" is a policy object, or null for none. The caller holds
// stateMutex.
nlohmann::json networkPolicyCommand(RootSession& session, const nlohmann::json& request);
// The "networkPolicy" value of "status". The caller holds stateMutex.
nlohmann::json networkPolicyStatus(RootSession& session);
// Sends the refusal reports waiting; from the run loop, without stateMutex.
void reportRefusals(RootSession& session);

}  // namespace cordwell
