#include "job_cgroups.h"

#include "platform/cgroup/cgroup_mount.h"

namespace cordwell {

std::string jobUnitName(const std::string& label) { return "cordwell-" + label + ".scope"; }

std::optional<platform::JobCgroups> unitJobCgroups(const std::string& unitCgroup, const std::string& label) {
  auto mount = platform::cgroup2Mount();
  // A unit's cgroup is never the hierarchy's root, which is the machine's.
  if (!mount || unitCgroup.size() < 2 || unitCgroup[0] != '/') return std::nullopt;
  return platform::jobCgroupsIn(mount->path + unitCgroup, label);
}

}  // namespace cordwell
