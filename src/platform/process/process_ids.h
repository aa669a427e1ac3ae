#pragma once
// Every process of the machine that this process can see, by pid.
#include <vector>

namespace cordwell::platform {

// Every pid under /proc; false with errno set when /proc cannot be listed.
bool allProcessIds(std::vector<int>& out);

}  // namespace cordwell::platform
