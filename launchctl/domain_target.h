#pragma once
// The targets of the two requests: "gui/<uid>" and "gui/<uid>/<label>".
#include <sys/types.h>

#include <optional>
#include <string>

namespace cordwell {

struct ServiceTarget {
  uid_t uid = 0;
  std::string label;
};

// "gui/" and a decimal uid without leading zeros; empty for anything else.
std::optional<uid_t> parseDomainTarget(const std::string& text);
// A domain target, "/" and a label (checked by the caller).
std::optional<ServiceTarget> parseServiceTarget(const std::string& text);

}  // namespace cordwell
