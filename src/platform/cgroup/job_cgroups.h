#pragma once
// Where a launch-agent job's processes live: the per-user domain cgroup cordwell.gui-<uid>
// holds one cgroup per job, named by its label, and beside it the job's reaper cgroup
// ".reaper.<label>" (a leading dot no label may have), so the job's cgroup holds
// exactly the agent and what it starts. The domain lies at the top of the cgroup subtree
// delegated to the user in which the caller (the runner, or Cordwell asked where the
// runner would place its jobs; both run where the host does) runs, for example a service
// manager's user@<uid>.service: there the user may move processes without root.
// For root, and for a user outside any such subtree, it is <cgroup2 mount>/cordwell.gui-<uid>,
// which scripts/delegate-cgroup hands to an unprivileged user.
#include <sys/types.h>

#include <optional>
#include <string>

namespace cordwell::platform {

struct JobCgroups {
  std::string domain;
  std::string job;
  std::string reaper;
};

// Empty when the machine has no cgroup2 hierarchy.
std::optional<JobCgroups> jobCgroups(uid_t uid, const std::string& label);

// The job's and its reaper's cgroups in `domain`.
JobCgroups jobCgroupsIn(const std::string& domain, const std::string& label);

}  // namespace cordwell::platform
