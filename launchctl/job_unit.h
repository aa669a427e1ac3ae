#pragma once
// Jobs that the user's service manager places, each in a transient scope of its own
// (see job_cgroups.h). The runner's requests keep their meaning and exit statuses.
#include <sys/types.h>

#include <string>

#include "job_description.h"
#include "job_registry.h"
#include "platform/cgroup/user_manager.h"

namespace cordwell {

// What startJobInUnit returns when the manager did not move the runner: nothing was
// made, and the job may go the delegated-subtree way instead.
inline constexpr int kNotPlaced = -1;

// Asks the manager for the job's scope with the runner itself in it, makes the job's and
// its reaper's cgroups inside, records the job and starts it; once the runner has exited
// the scope holds exactly the job and its reaper. 0, an errno (EEXIST when the label is
// loaded), or kNotPlaced.
int startJobInUnit(platform::UserManager& manager, const JobDescription& job, uid_t uid);

// Stops a job the manager placed, in the scope's cgroup that its entry records (the
// manager need not answer for that), forgets it, and has the manager stop the scope
// unless the runner is what is left in it (a job that boots itself out). 0, or ESRCH
// when the job's cgroup is gone.
int bootoutJobInUnit(uid_t uid, const std::string& label, const RecordedJob& recorded,
                     int registryFd);

}  // namespace cordwell
