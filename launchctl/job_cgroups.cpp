#include "job_cgroups.h"

#include "platform/cgroup_mount.h"

namespace cordwell {

std::optional<JobCgroups> jobCgroups(uid_t uid, const std::string& label) {
  auto mount = platform::cgroup2Mount();
  if (!mount) return std::nullopt;
  JobCgroups cgroups;
  cgroups.domain = mount->path + "/cordwell.gui-" + std::to_string(uid);
  cgroups.job = cgroups.domain + "/" + label;
  cgroups.reaper = cgroups.domain + "/.reaper." + label;
  return cgroups;
}

}  // namespace cordwell
