#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace cordwell {

// "--cleanup-session": boots out a session's agents and removes its directory.
int cleanupSession(const std::string& dir);
// The same with the directory's configuration read (and judged) by the caller already;
// the label and helper checks still apply.
int cleanupSession(const std::string& dir, nlohmann::json config);

// The cgroup a clean-up of session `label` runs in, when this process is in one of the
// session's agent jobs: the per-user domain that holds the jobs, since booting a job out
// ends every process in it and a clean-up there would end itself half-way. Empty
// elsewhere: any other caller stays where it is.
std::string cleanupCgroup(const std::string& label);

// Removes the five entries of a session directory, then the directory itself; every
// result is ignored (an extra file keeps the directory).
void removeSessionDirectory(const std::string& dir);

}  // namespace cordwell
