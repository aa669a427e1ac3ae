#pragma once
// What the proxy relay works on of the session it relays for: the session's own fields,
// by reference, under the session's lock. root/ wires it to the root session.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "browser/destination_policy.h"
#include "browser/refusal_log.h"

namespace cordwell {

struct ProxyContext {
  // Held for the gate and for `connections`.
  std::mutex& stateMutex;
  // The gate, open while all three hold; each read with stateMutex held. `active` is
  // false once the session is ending.
  const bool& networkAllowed;
  const bool& ownershipConfirmed;
  std::function<bool()> active;
  // Both ends of every proxied connection, listed so that the stop can cut them; under
  // stateMutex.
  std::vector<int>& connections;
  // The destinations the browser may reach, null for every one; replaced as a whole
  // under stateMutex, each replacement counted in `policyVersion`. The refusals are
  // noted in `refusals`, under stateMutex too.
  const std::shared_ptr<const DestinationPolicy>& policy;
  const uint64_t& policyVersion;
  RefusalLog& refusals;
  // The host's upstream proxy, at 127.0.0.1:upstreamPort.
  const int32_t& upstreamPort;
  // Set before the relay thread starts, never changed afterwards: the listener the
  // browser's connections arrive on, and whether the browser's network is a namespace of
  // its own (then no one else reaches the listener).
  const int& listenerFd;
  const bool& browserNetworkIsolated;
};

}  // namespace cordwell
