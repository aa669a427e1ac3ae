#pragma once
#include <string>

namespace cordwell {

// Starts `helper --cleanup-session dir` for session `label` in a process group of its
// own, with standard streams on /dev/null and no other descriptor, and does not wait for
// it. Called from an agent's job, it starts the clean-up outside that job where the
// kernel can (cleanupCgroup).
void startCleanup(const std::string& helper, const std::string& dir, const std::string& label);

}  // namespace cordwell
