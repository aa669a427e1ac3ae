#pragma once

namespace cordwell {

// Client mode: builds a session, authenticates its root agent and relays the host's
// lines until either side ends, or until the host's process ends when `hostProcess` (a
// pidfd of it) is given. Returns the exit status.
int clientSession(int hostProcess = -1);

}  // namespace cordwell
