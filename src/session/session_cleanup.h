#pragma once
#include <string>

namespace cordwell {

// "--cleanup-session": boots out a session's agents and removes its directory.
int cleanupSession(const std::string& dir);

// Removes the five entries of a session directory, then the directory itself; every
// result is ignored (an extra file keeps the directory).
void removeSessionDirectory(const std::string& dir);

}  // namespace cordwell
