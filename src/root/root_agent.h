#pragma once
#include <string>

namespace cordwell {

// "--root-session": claims the session, waits for the watch agent, proves itself to the
// client session and runs the session. Does not return once the session ran.
int rootAgent(const std::string& dir);

}  // namespace cordwell
