#pragma once
// Random UUIDs and their canonical text (8-4-4-4-12 hexadecimal digits).
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace cordwell::platform {

using UuidBytes = std::array<uint8_t, 16>;

// A fresh version-4 UUID as 36 upper-case characters.
std::string randomUuidText();

// The 16 bytes of a 36-character UUID text (either case); nothing for anything else.
std::optional<UuidBytes> parseUuid(const std::string& text);

}  // namespace cordwell::platform
