/*
 * Reads loosely typed values out of a JSON request and coerces them to integers, truth values or
 * text. Numbers out of range saturate instead of wrapping, and text is read by its leading
 * characters. For numbers and truth values a missing key counts as 0 or false, while a null, array
 * or object under the key throws a ProtocolFault.
 */
#include "base/host_values.h"

#include <cmath>
#include <limits>

#include "base/result_line.h"

namespace cordwell {
namespace {

using Json = nlohmann::json;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

bool isHostSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Skips leading white space and an optional sign; returns the index of what follows.
size_t skipSpaceAndSign(const std::string& text, bool& negative) {
  size_t i = 0;
  while (i < text.size() && isHostSpace(text[i])) ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  return i;
}

int64_t leadingInteger(const std::string& text) {
  bool negative = false;
  size_t i = skipSpaceAndSign(text, negative);
  // Accumulate as a negative number so that the minimum itself is representable.
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    // Tests before multiplying, so the step below can't overflow. At value -922337203685477580 a
    // digit 8 still fits and gives the minimum exactly; for a 9 the bound is -922337203685477579,
    // so the result saturates.
    if (value < (kInt64Min + digit) / 10) return negative ? kInt64Min : kInt64Max;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign becomes
  // the maximum.
  return value == kInt64Min ? kInt64Max : -value;
}

int64_t truncatedFraction(double number) {
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (number >= 9223372036854775808.0) return kInt64Max;
  // Strictly less, because -2^63 itself fits.
  if (number < -9223372036854775808.0) return kInt64Min;
  return static_cast<int64_t>(std::trunc(number));
}

// Only the first character after space, sign and zeros decides: "-007" and "yes" are true, "000",
// "0.5" and "no" are false.
bool textTruth(const std::string& text) {
  bool negative = false;
  size_t i = skipSpaceAndSign(text, negative);
  while (i < text.size() && text[i] == '0') ++i;
  if (i == text.size()) return false;
  char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// The pointer refers into the request, so it must not outlive it. Null means no such key; a key
// holding JSON null still yields a pointer.
const Json* valueAt(const Json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  auto found = request.find(key);
  return found == request.end() ? nullptr : &*found;
}

}  // namespace

int64_t hostInt64(const Json& request, const char* key) {
  const Json* value = valueAt(request, key);
  if (value == nullptr) return 0;
  switch (value->type()) {
    case Json::value_t::number_integer:
      return value->get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t number = value->get<uint64_t>();
      return number > static_cast<uint64_t>(kInt64Max) ? kInt64Max : static_cast<int64_t>(number);
    }
    case Json::value_t::number_float:
      return truncatedFraction(value->get<double>());
    case Json::value_t::string:
      return leadingInteger(value->get_ref<const std::string&>());
    case Json::value_t::boolean:
      return value->get<bool>() ? 1 : 0;
    default:
      throw ProtocolFault{"host-number"};
  }
}

int32_t hostInt32(const Json& request, const char* key) {
  // Saturates twice, first to 64 bits and then to 32: 3000000000 gives 2147483647.
  int64_t number = hostInt64(request, key);
  if (number > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (number < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(number);
}

bool hostTruth(const Json& request, const char* key) {
  const Json* value = valueAt(request, key);
  if (value == nullptr) return false;
  switch (value->type()) {
    case Json::value_t::boolean:
      return value->get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Not truncated first, so 0.5 is true here although hostInt64 reads it as 0.
      return value->get<double>() != 0.0;
    case Json::value_t::string:
      return textTruth(value->get_ref<const std::string&>());
    default:
      throw ProtocolFault{"host-truth"};
  }
}

std::string hostText(const Json& request, const char* key) {
  const Json* value = valueAt(request, key);
  // A missing key and an explicit null reach utf8 as the same JSON null.
  return utf8(value == nullptr ? Json() : *value);
}

}  // namespace cordwell
