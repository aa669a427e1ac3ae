#pragma once
// The kernel's limits on one process: how readily the OOM killer takes it, and how many
// tasks its user may have while it runs.
#include <sys/types.h>

#include <cstdint>

namespace cordwell::platform {

// Writes `value` to /proc/<pid>/oom_score_adj; 0, or the errno. Raising it needs no
// privilege; children inherit it.
int setOomScoreAdj(int pid, int value);

// The oom_score_adj of `pid`; false when it cannot be read.
bool readOomScoreAdj(int pid, int& value);

// Sets RLIMIT_NPROC of `pid` (soft and hard) to `limit`; 0, or the errno.
int setTaskLimit(int pid, uint64_t limit);

// The soft RLIMIT_NPROC of this process, or UINT64_MAX where there is none.
uint64_t ownTaskLimit();

// Tasks (threads included) whose real uid is `uid`, among those this process can see:
// what RLIMIT_NPROC counts for that user in this process's user namespace.
uint64_t tasksOfUser(uid_t uid);

}  // namespace cordwell::platform
