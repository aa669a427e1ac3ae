#pragma once
// What of the host's files a launched browser may see: the "grants" of the "launch"
// request and the profile its "--user-data-dir=" names, each checked and canonical.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sandbox/browser_view.h"

namespace cordwell {

// The paths no grant may show, or lie in: the session directories, the runner's
// registry, the user's services, every cgroup mount, the process files; the paths a
// writable grant may not hold: the Cordwell pair's directory and the browser's
// executable; and those it may neither hold nor lie in: the browser's install
// directories (a browser loads more than its executable from there).
struct GrantBounds {
  std::vector<std::string> hidden;
  std::vector<std::string> readOnly;
  std::vector<std::string> installs;
};

constexpr size_t kMaxGrants = 64;

// The grants of `request` ([{"path", "writable"}], absent for none) and the profile named
// by the last "--user-data-dir=" of `accepted` (writable; made, 0700, when missing).
// Each path must be absolute and name a directory, regular file or socket; it is replaced by its
// canonical form. Fails with "grant" for a malformed one and "grant-refused" for one
// that would show what `bounds` keep out.
std::vector<platform::ViewGrant> launchGrants(const nlohmann::json& request,
                                              const std::vector<std::string>& accepted,
                                              const GrantBounds& bounds);

}  // namespace cordwell
