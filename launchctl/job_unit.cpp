#include "job_unit.h"

#include <unistd.h>

#include <cerrno>

#include "job_cgroups.h"
#include "job_registry.h"
#include "job_start.h"
#include "job_stop.h"
#include "platform/cgroup/cgroup_mount.h"
#include "platform/cgroup/cgroup_tree.h"

namespace cordwell {

int startJobInUnit(platform::UserManager& manager, const JobDescription& job, uid_t uid) {
  const std::string before = platform::cgroupOf(getpid());
  std::string unitCgroup;
  int error = manager.startScope(jobUnitName(job.label), getpid(), job.exitTimeOutSeconds,
                                 "Cordwell job " + job.label, unitCgroup);
  if (error == EEXIST) return EEXIST;
  // A manager that could not move the runner (one outside its subtree, say) left
  // nothing behind: its failed scope is collected at once.
  if (error != 0) return platform::cgroupOf(getpid()) == before ? kNotPlaced : error;
  auto cgroups = unitJobCgroups(unitCgroup, job.label);
  if (!cgroups) return ENOTSUP;
  int registry = openRegistry(uid, true);
  if (registry < 0) return errno;
  error = platform::makeCgroup(cgroups->job);
  if (error == 0) error = platform::makeCgroup(cgroups->reaper);
  if (error == 0) error = recordJob(registry, job.label, {job.exitTimeOutSeconds, unitCgroup});
  if (error == 0) error = startJob(job, *cgroups);
  if (error != 0) {
    // The scope ends once the runner, the last process left in it, exits.
    stopJob(*cgroups, 0);
    forgetJob(registry, job.label);
  }
  close(registry);
  return error;
}

int bootoutJobInUnit(uid_t uid, const std::string& label, const RecordedJob& recorded,
                     int registryFd) {
  const std::string unit = jobUnitName(label);
  const std::string& unitCgroup = recorded.unitCgroup;
  // The entry names the job's own scope, nothing else (no "." or ".." on the way).
  const bool named = unitCgroup.size() > unit.size() &&
                     unitCgroup.find("/.") == std::string::npos &&
                     unitCgroup.compare(unitCgroup.size() - unit.size() - 1, std::string::npos,
                                        "/" + unit) == 0;
  auto cgroups = unitJobCgroups(unitCgroup, label);
  if (!named || !cgroups || !platform::cgroupExists(cgroups->job)) {
    // The scope ended with its processes (the manager stopped it at logout, say).
    forgetJob(registryFd, label);
    return ESRCH;
  }
  if (int error = stopJob(*cgroups, recorded.exitTimeOutSeconds); error != 0) return error;
  forgetJob(registryFd, label);
  if (platform::cgroupOf(getpid()) != unitCgroup) {
    // The scope stops by itself once empty; stopping it also ends anything else put there.
    if (auto manager = platform::UserManager::connect(uid)) manager->stopUnit(unit);
  }
  return 0;
}

}  // namespace cordwell
