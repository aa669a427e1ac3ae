#pragma once
#include <string>

namespace cordwell {

// "--cleanup-session": boots out a session's agents and removes its directory.
int cleanupSession(const std::string& dir);

}  // namespace cordwell
