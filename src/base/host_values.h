#pragma once
// How the host's request arguments become numbers, texts and truth values. The host's
// JSON is loose: numbers may arrive as strings or with fractions, and a missing key
// reads as 0. A value with no numeric or truth value at all (null, array, object)
// is not a command failure but a protocol fault that ends the session.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace cordwell {

// Deliberately not a std::exception: the per-request handler answers standard
// exceptions with a failure reply, and this must get past it to end the session.
struct ProtocolFault {
  std::string code;
};

// The integer at `key`: a JSON number with any fraction cut off, a JSON string by its
// leading decimal integer (after white space and an optional sign; 0 without digits),
// true/false as 1/0, and 0 when the key is missing. Out-of-range values saturate.
// Throws ProtocolFault{"host-number"} for null, an array or an object.
int64_t hostInt64(const nlohmann::json& request, const char* key);
int32_t hostInt32(const nlohmann::json& request, const char* key);

// The truth value at `key`: false when missing, a number when non-zero, a string when,
// after white space, an optional sign and leading zeros, it begins with Y, y, T, t or
// a digit 1 to 9. Throws ProtocolFault{"host-truth"} for null, an array or an object.
bool hostTruth(const nlohmann::json& request, const char* key);

// The text at `key` (utf8() of the value): fails with "string" when missing or not a
// string or holding a zero character, and with "utf8" when it has no UTF-8 form.
std::string hostText(const nlohmann::json& request, const char* key);

}  // namespace cordwell
