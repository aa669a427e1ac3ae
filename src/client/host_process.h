#pragma once
// The host that started the client session: its process, held from start-up on, so that
// its death ends the session whoever else holds the pipes it left behind.
#include "platform/process/pidfd.h"

namespace cordwell {

// A pidfd of `parentPid`, proved to be this process's parent: opened first, then the
// parent checked still to be that pid, so that the pidfd cannot name a process that took
// the number of a parent already gone. Holds nothing when the parent is no longer there.
platform::PidFd holdHostProcess(long parentPid);

}  // namespace cordwell
