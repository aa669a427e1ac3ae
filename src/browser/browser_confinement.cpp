#include "browser/browser_confinement.h"

#include "browser/browser_environment.h"
#include "browser/launch_grants.h"
#include "platform/io/canonical_path.h"
#include "platform/io/path_tree.h"
#include "platform/process/own_executable.h"

namespace cordwell {
namespace {

// A browser started with any --headless switch draws no window.
bool headful(const std::vector<std::string>& accepted) {
  for (const std::string& argument : accepted) {
    if (argument == "--headless" || argument.rfind("--headless=", 0) == 0) return false;
  }
  return true;
}

GrantBounds boundsFor(const platform::BrowserSandbox& sandbox,
                      const std::vector<std::string>& executables) {
  GrantBounds bounds;
  bounds.hidden = sandbox.hidden;
  if (!sandbox.runtimeDirectory.empty()) bounds.hidden.push_back(sandbox.runtimeDirectory);
  bounds.hidden.push_back("/proc");
  std::string own = platform::ownExecutablePath();
  if (!own.empty()) bounds.readOnly.push_back(platform::parentDirectory(own));  // Cordwell and its runner
  for (const std::string& executable : executables) {
    bounds.readOnly.push_back(executable);
    bounds.installs.push_back(platform::parentDirectory(executable));
  }
  return bounds;
}

}  // namespace

BrowserConfinement browserConfinement(const platform::BrowserSandbox& sandbox,
                                      const std::string& executable,
                                      const nlohmann::json& request,
                                      const std::vector<std::string>& accepted) {
  BrowserConfinement confinement;
  platform::ViewRequest view = platform::baseViewRequest(sandbox);
  view.executables = {executable};
  if (auto canonical = platform::canonicalPath(executable); canonical && *canonical != executable) {
    view.executables.push_back(*canonical);
  }
  view.grants = launchGrants(request, accepted, boundsFor(sandbox, view.executables));
  view.headful = headful(accepted);
  std::string home = view.home;
  std::string runtimeDirectory;
  if (sandbox.made() && sandbox.viewed) {
    confinement.view = platform::viewPlan(view);
    confinement.viewed = true;
    home = confinement.view.home;
    runtimeDirectory = confinement.view.runtimeDirectory;
  }
  confinement.environment = browserEnvironment(request, home, runtimeDirectory);
  if (sandbox.made()) confinement.filter = sandbox.filter;
  return confinement;
}

}  // namespace cordwell
