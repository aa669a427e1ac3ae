#pragma once
// Where each coalition's cgroup was last found in the cgroup2 hierarchy. Entries are
// checked by inode before use, so a moved or removed cgroup only costs a walk of the
// hierarchy.
#include <string>

#include "platform/coalition/coalition_cgroup.h"

namespace cordwell::platform {

// The absolute path of the coalition's cgroup: the remembered one while it still names
// the cgroup, else found by a search of the hierarchy; empty when it is not found (or gone).
std::string coalitionCgroupPath(const CgroupCoalition& coalition);

// Remembers `path` as the coalition's cgroup; the caller checked it.
void rememberCgroupPath(const CgroupCoalition& coalition, const std::string& path);

}  // namespace cordwell::platform
