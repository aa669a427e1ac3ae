#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace cordwell {

// "--cleanup-session": boots out a session's agents and removes its directory.
int cleanupSession(const std::string& dir);
// The same with the directory's configuration read (and judged) by the caller already;
// the label and helper checks still apply.
int cleanupSession(const std::string& dir, nlohmann::json config);

// Removes the five entries of a session directory, then the directory itself; every
// result is ignored (an extra file keeps the directory).
void removeSessionDirectory(const std::string& dir);

}  // namespace cordwell
