#pragma once
// What no browser needs and a hostile one would use against the user's other processes,
// refused by a system-call filter on the browser and everything it starts: the kernel's
// keyrings (keyctl, add_key, request_key), typing into a terminal (TIOCSTI, TIOCLINUX),
// performance counters (perf_event_open) and user-space page-fault handling
// (userfaultfd). Each fails with EPERM.
#include <linux/filter.h>

#include <vector>

namespace cordwell::platform {

// The filter's program, built before a fork; empty when it cannot be built.
std::vector<sock_filter> browserSystemCallFilter();

// In a forked child (async-signal-safe): no new privileges, then `program` for this
// process and its descendants; a session keyring of its own, new and empty, before it.
// 0 or errno.
int confineSystemCalls(const std::vector<sock_filter>& program);

}  // namespace cordwell::platform
