#pragma once
// Result lines on standard output, and the one way a parsed JSON value becomes a byte string.
#include <string>

#include <nlohmann/json.hpp>

namespace cordwell {

// Writes `object` compactly plus one line feed to descriptor 1. Does not return when
// the line cannot be serialised or written: the process ends at once with status 2.
void emit(const nlohmann::json& object);

// The constant failure line {"code": code, "ok": false}.
nlohmann::json failureLine(const char* code);

// The UTF-8 bytes of a JSON string value. Fails with "string" for a non-string or a
// string holding U+0000, and with "utf8" when it has no UTF-8 form.
std::string utf8(const nlohmann::json& value);

}  // namespace cordwell
