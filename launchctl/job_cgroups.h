#pragma once
// Where a job's processes live (platform/cgroup/job_cgroups.h), and where they live when
// the user's service manager answers on the user's bus (never asked for root, whose
// jobs go straight into the hierarchy) and can move the runner: it places each job
// instead, in a transient scope "cordwell-<label>.scope" per job, whose delegated cgroup
// takes the domain's place and holds the job's cgroup and its reaper's.
#include <optional>
#include <string>

#include "platform/cgroup/job_cgroups.h"

namespace cordwell {

// The unit of a job placed by the manager.
std::string jobUnitName(const std::string& label);

// The cgroups of a job in the unit whose cgroup is `unitCgroup` (relative to the cgroup2
// mount). Empty when the machine has no cgroup2 hierarchy.
std::optional<platform::JobCgroups> unitJobCgroups(const std::string& unitCgroup, const std::string& label);

}  // namespace cordwell
