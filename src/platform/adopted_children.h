#pragma once
// Adopting the orphans of one's own descendants (PR_SET_CHILD_SUBREAPER), and reaping
// them: a process that starts detached helpers (a double fork) and outlives them collects
// their exit itself instead of leaving their zombies to pid 1.
#include <cstdint>

namespace cordwell::platform {

// Orphaned descendants become this process's children. 0 or the errno.
int adoptOrphans();

// Reaps every child as it exits until none is left or `limitMs` passed.
void reapChildren(uint64_t limitMs);

}  // namespace cordwell::platform
