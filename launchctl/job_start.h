#pragma once
// Starting a job detached from the caller, under a reaper of its own.
#include "job_cgroups.h"
#include "job_description.h"

namespace cordwell {

// Double fork: the reaper (new session, in the reaper cgroup, child subreaper) forks the
// job process in "/", which enters the job's cgroup, starts a session of its own and execs the
// program with default signal handling, stdin on /dev/null, stdout and stderr on the
// job's paths and no other descriptor. Returns 0 once the program runs (its exec
// succeeded), else the errno of the step that failed, or ECHILD when the reaper ended
// before it could start the job.
int startJob(const JobDescription& job, const platform::JobCgroups& cgroups);

}  // namespace cordwell
