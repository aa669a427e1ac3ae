#pragma once
// The browser's whole environment: what it needs to run and what the host passes, and
// nothing of the agents' own.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cordwell {

constexpr size_t kMaxEnvironmentEntries = 256;

// "NAME=value" entries: HOME (`home`, the one in the browser's view), PATH, USER and
// LOGNAME of this process's user, XDG_RUNTIME_DIR where `runtimeDirectory` is not empty,
// then the host's "environment" object of `request` (absent for none), which may replace
// any of them but HOME. Fails with "environment" for a name that is not a letter or
// underscore followed by letters, digits and underscores, for too many entries, or a
// value that is no string; "string" or "utf8" for a value hostText refuses.
std::vector<std::string> browserEnvironment(const nlohmann::json& request, const std::string& home,
                                            const std::string& runtimeDirectory);

}  // namespace cordwell
