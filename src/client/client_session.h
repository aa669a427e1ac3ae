#pragma once

namespace cordwell {

// Client mode: builds a session, authenticates its root agent and relays the host's
// lines until either side ends. Returns the exit status.
int clientSession();

}  // namespace cordwell
