/*
 * Splits request targets strictly, so that malformed text gives an empty result.
 */
#include "domain_target.h"

#include <limits>

namespace cordwell {

std::optional<uid_t> parseDomainTarget(const std::string& text) {
  const std::string prefix = "gui/";
  if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string digits = text.substr(prefix.size());
  // Ten digits at most keep the sum below from overflowing 64 bits; "0" passes, "01" does not.
  if (digits.empty() || digits.size() > 10 || (digits[0] == '0' && digits.size() > 1)) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value >= std::numeric_limits<uid_t>::max()) return std::nullopt;  // (uid_t)-1 is no user
  return static_cast<uid_t>(value);
}

std::optional<ServiceTarget> parseServiceTarget(const std::string& text) {
  // The search starts past "gui/": "gui/1000/a" splits at index 8 into "gui/1000" and "a".
  size_t slash = text.find('/', 4);
  if (slash == std::string::npos) return std::nullopt;
  auto uid = parseDomainTarget(text.substr(0, slash));
  if (!uid) return std::nullopt;
  return ServiceTarget{*uid, text.substr(slash + 1)};
}

}  // namespace cordwell
