#pragma once
#include <string>
#include <string_view>

namespace cordwell {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Paths on this system are bytes, so every path that reaches JSON is checked first.
bool isValidUtf8(std::string_view text);

// `text` with every byte that does not belong to a well-formed sequence replaced by
// U+FFFD: always valid UTF-8, and equal to `text` when that is valid already.
std::string withReplacementCharacters(std::string_view text);

}  // namespace cordwell
