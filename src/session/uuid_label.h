#pragma once
#include <string>

namespace cordwell {

// Canonical UUID text (8-4-4-4-12 hexadecimal digits, either case).
bool isUuidText(const std::string& text);

}  // namespace cordwell
