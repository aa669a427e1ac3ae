#include "browser/launch_grants.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/failure.h"
#include "base/host_values.h"
#include "platform/io/canonical_path.h"
#include "platform/io/path_tree.h"

namespace cordwell {
namespace {

constexpr char kProfileSwitch[] = "--user-data-dir=";

// Either shows the other: one lies in the other.
bool overlaps(const std::string& a, const std::string& b) {
  return platform::pathWithin(a, b) || platform::pathWithin(b, a);
}

std::string canonicalGrant(const std::string& path) {
  if (path.empty() || path[0] != '/') fail("grant");
  std::optional<std::string> canonical = platform::canonicalPath(path);
  if (!canonical) fail("grant");
  struct stat info {};
  // A socket is granted as the display server's is: to be connected to, nothing more.
  if (stat(canonical->c_str(), &info) != 0 ||
      !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode) || S_ISSOCK(info.st_mode))) {
    fail("grant");
  }
  return *canonical;
}

void checkBounds(const platform::ViewGrant& grant, const GrantBounds& bounds) {
  for (const std::string& hidden : bounds.hidden) {
    if (overlaps(grant.path, hidden)) fail("grant-refused");
  }
  if (!grant.writable) return;
  for (const std::string& kept : bounds.readOnly) {
    if (platform::pathWithin(kept, grant.path)) fail("grant-refused");
  }
  for (const std::string& install : bounds.installs) {
    if (overlaps(grant.path, install)) fail("grant-refused");
  }
}

// The profile directory the browser is told to use, made where it is missing (the
// browser would make it itself, but could not outside its view).
std::string profileDirectory(const std::vector<std::string>& accepted) {
  std::string profile;
  for (const std::string& argument : accepted) {
    if (argument.rfind(kProfileSwitch, 0) == 0) profile = argument.substr(sizeof kProfileSwitch - 1);
  }
  if (profile.empty()) return "";
  if (profile[0] != '/') fail("grant");
  if (mkdir(profile.c_str(), 0700) != 0 && errno != EEXIST) fail("grant");
  return profile;
}

}  // namespace

std::vector<platform::ViewGrant> launchGrants(const nlohmann::json& request,
                                              const std::vector<std::string>& accepted,
                                              const GrantBounds& bounds) {
  std::vector<platform::ViewGrant> grants;
  auto given = request.find("grants");
  if (given != request.end()) {
    if (!given->is_array() || given->size() > kMaxGrants) fail("grant");
    for (const nlohmann::json& entry : *given) {
      if (!entry.is_object()) fail("grant");
      grants.push_back({canonicalGrant(hostText(entry, "path")), hostTruth(entry, "writable")});
    }
  }
  std::string profile = profileDirectory(accepted);
  if (!profile.empty()) grants.push_back({canonicalGrant(profile), true});
  for (const platform::ViewGrant& grant : grants) checkBounds(grant, bounds);
  return grants;
}

}  // namespace cordwell
