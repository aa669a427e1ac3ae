#pragma once
#include <string>

namespace cordwell {

// Starts `helper --cleanup-session dir` in a process group of its own, with standard
// streams on /dev/null and no other descriptor, and does not wait for it.
void startCleanup(const std::string& helper, const std::string& dir);

}  // namespace cordwell
