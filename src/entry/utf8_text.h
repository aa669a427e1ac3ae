#pragma once
#include <string_view>

namespace cordwell {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Paths on this system are bytes, so every path that reaches JSON is checked first.
bool isValidUtf8(std::string_view text);

}  // namespace cordwell
