#pragma once
// Waiting for processes to exit, woken by their pidfds rather than by a fixed delay.
#include <cstdint>
#include <vector>

#include "platform/process/pidfd.h"

namespace cordwell::platform {

// Waits until every process pinned in `processes` has exited or `timeoutMs` has passed.
// True when all have exited (also when the list is empty).
bool waitAllExited(const std::vector<PidFd>& processes, int64_t timeoutMs);

// Waits until the pinned process exits or `timeoutMs` passes; true when it has exited.
bool waitExited(const PidFd& process, int64_t timeoutMs);

}  // namespace cordwell::platform
