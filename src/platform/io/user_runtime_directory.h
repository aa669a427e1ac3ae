#pragma once
// Where a login manager makes a user's runtime directory: the user's bus, the runner's
// registry and the sockets of the user's services live there.
#include <sys/types.h>

#include <string>

namespace cordwell::platform {

// /run/user/<uid>.
std::string userRuntimeDirectory(uid_t uid);

}  // namespace cordwell::platform
