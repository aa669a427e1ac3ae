#pragma once
// The path of the executable this process runs.
#include <string>

namespace cordwell::platform {

// From /proc/self/exe: at most 4095 bytes; empty when it cannot be read or is longer.
std::string ownExecutablePath();

}  // namespace cordwell::platform
