#pragma once
// Failures inside shared routines are runtime errors whose message is a short
// lower-case code joined by hyphens ("state-file", "socket-peer").
#include <stdexcept>
#include <string>

namespace cordwell {

[[noreturn]] inline void fail(const std::string& code) { throw std::runtime_error(code); }

}  // namespace cordwell
