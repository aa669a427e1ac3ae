#pragma once
// Sessions that nothing will clean up any more: when the client session and the watch
// agent are both killed, the root agent ends its session but no clean-up runs, and the
// session directory, the agents' jobs and their cgroups would stay for ever.
#include <string>

namespace cordwell {

// Runs the session clean-up (with all of its own checks) on every session directory of
// this user that was made by `helper`, whose client session is gone and none of whose
// agents or clean-ups still runs. Never fails: a directory it cannot judge is left alone.
void sweepDeadSessions(const std::string& helper);

}  // namespace cordwell
