#pragma once
#include <string>

namespace cordwell {

// "--watch-session": watches the root agent from outside its coalition and stops the
// coalition when the root agent stops, goes away or misses its duties.
int watchAgent(const std::string& dir);

}  // namespace cordwell
