/*
 * Builds the path from the number alone, without checking that it exists.
 */
#include "platform/io/user_runtime_directory.h"

namespace cordwell::platform {

std::string userRuntimeDirectory(uid_t uid) { return "/run/user/" + std::to_string(uid); }

}  // namespace cordwell::platform
