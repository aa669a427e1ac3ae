#pragma once
// The runner's two requests. Each returns the exit status: 0 on success, else an errno
// value (EPERM another user's domain, EINVAL a malformed target or property list,
// EEXIST a label already loaded, ESRCH a label not loaded, ENOTSUP what this runner
// does not do).
#include <string>

namespace cordwell {

// `launchctl bootstrap gui/<uid> <plist>`: loads the job and, with "RunAtLoad", starts it.
int bootstrapJob(const std::string& domainTarget, const std::string& plistPath);

// `launchctl bootout gui/<uid>/<label>`: stops the job and unloads it.
int bootoutJob(const std::string& serviceTarget);

}  // namespace cordwell
