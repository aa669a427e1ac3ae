#pragma once
// The executable path of the process instance that a token names.
#include <string>

#include "platform/process/process_token.h"

namespace cordwell::platform {

// readlink of /proc/<pid>/exe on the pinned process, checked against the token afterwards.
// False with errno set: ESRCH when the token's instance is gone, ENOENT when its
// executable has been deleted, ENAMETOOLONG for a path of 4096 bytes or more.
bool executablePath(const ProcessToken& token, std::string& out);

}  // namespace cordwell::platform
