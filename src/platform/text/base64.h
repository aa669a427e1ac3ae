#pragma once
// Standard base64: the original alphabet with "=" padding, no line breaks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cordwell::platform {

std::string base64Encode(const void* data, size_t length);

// Nothing is ignored: a character outside the alphabet (a line break or a space
// included), missing or extra padding, or trailing text makes it undecodable.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace cordwell::platform
