#pragma once
// What a launch confines the browser with beyond its namespaces: its filesystem view
// with the host's grants, its environment and its system-call filter.
#include <linux/filter.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sandbox/browser_sandbox.h"
#include "platform/sandbox/browser_view.h"

namespace cordwell {

struct BrowserConfinement {
  platform::BrowserView view;  // used only where the sandbox was shown to allow one
  bool viewed = false;
  std::vector<std::string> environment;
  std::vector<sock_filter> filter;  // empty for none
};

// For a launch of `executable` with `request` and the vetted `accepted` arguments.
// Fails as launchGrants() and browserEnvironment() do.
BrowserConfinement browserConfinement(const platform::BrowserSandbox& sandbox,
                                      const std::string& executable,
                                      const nlohmann::json& request,
                                      const std::vector<std::string>& accepted);

}  // namespace cordwell
