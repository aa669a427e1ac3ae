#pragma once
// Stopping a loaded job and forgetting it.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "job_cgroups.h"

namespace cordwell {

// SIGTERM to every process of the job's cgroup, up to `exitTimeOutSeconds` for them to
// go, then cgroup.kill and a wait until the cgroup is empty; then removes the job's
// cgroup and, once its reaper is gone too, the reaper's. 0 or the errno of what failed.
int stopJob(const platform::JobCgroups& cgroups, uint64_t exitTimeOutSeconds);

// Drops the job's registry entry, and the domain cgroup when it holds nothing else.
void releaseJob(const std::string& label, const platform::JobCgroups& cgroups, int registryFd);

}  // namespace cordwell
