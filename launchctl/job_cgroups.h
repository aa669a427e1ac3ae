#pragma once
// Where a job's processes live: the per-user domain cgroup cordwell.gui-<uid> holds one
// cgroup per job, named by its label, and beside it the job's reaper cgroup
// ".reaper.<label>" (a leading dot no label may have), so the job's cgroup holds
// exactly the agent and what it starts. The domain lies at the top of the cgroup subtree
// delegated to the user in which the runner (and so the host) runs, for example a
// service manager's user@<uid>.service: there the user may move processes without root.
// For root, and for a user outside any such subtree, it is <cgroup2 mount>/cordwell.gui-<uid>,
// which scripts/delegate-cgroup hands to an unprivileged user.
#include <sys/types.h>

#include <optional>
#include <string>

namespace cordwell {

struct JobCgroups {
  std::string domain;
  std::string job;
  std::string reaper;
};

// Empty when the machine has no cgroup2 hierarchy.
std::optional<JobCgroups> jobCgroups(uid_t uid, const std::string& label);

// Where the user's service manager answers on the user's bus (never asked for root, whose
// jobs go straight into the hierarchy) and can move the runner, it places each job
// instead: a transient scope "cordwell-<label>.scope" per job, whose delegated cgroup
// takes the domain's place and holds the job's cgroup and its reaper's as above.

// The unit of a job placed by the manager.
std::string jobUnitName(const std::string& label);

// The cgroups of a job in the unit whose cgroup is `unitCgroup` (relative to the cgroup2
// mount). Empty when the machine has no cgroup2 hierarchy.
std::optional<JobCgroups> unitJobCgroups(const std::string& unitCgroup, const std::string& label);

}  // namespace cordwell
