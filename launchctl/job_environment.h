#pragma once
// The environment a job starts with: a small one of the runner's own making, as a
// service manager gives its jobs, never its caller's (which is whatever the host had).
#include <sys/types.h>

#include <string>
#include <vector>

namespace cordwell {

// "NAME=value" entries: a fixed PATH, LANG=C.UTF-8, and HOME, USER, LOGNAME and SHELL
// of `uid` from the password database (left out when it has no entry for `uid`).
std::vector<std::string> jobEnvironment(uid_t uid);

}  // namespace cordwell
