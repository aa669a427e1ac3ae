/*
 * Unloads one of the caller's own jobs, through its scope or in the delegated subtree as its
 * registry entry says; a live job's entry goes only after its stop succeeded, so a failed stop
 * leaves it in place.
 */
#include <unistd.h>

#include <cerrno>

#include "domain_target.h"
#include "job_cgroups.h"
#include "job_description.h"
#include "job_registry.h"
#include "job_stop.h"
#include "job_unit.h"
#include "platform/cgroup/cgroup_tree.h"
#include "requests.h"

namespace cordwell {

int bootoutJob(const std::string& serviceTarget) {
  auto target = parseServiceTarget(serviceTarget);
  if (!target || !isSafeLabel(target->label)) return EINVAL;
  if (target->uid != geteuid()) return EPERM;
  auto cgroups = platform::jobCgroups(target->uid, target->label);
  if (!cgroups) return ESRCH;
  int registry = openRegistry(target->uid, false);
  if (registry < 0) return errno == ENOENT ? ESRCH : errno;
  // Stays ESRCH without an entry and also for a stale one, which is cleaned up but still reported
  // as not loaded.
  int result = ESRCH;
  auto recorded = recordedJob(registry, target->label);
  if (recorded && !recorded->unitCgroup.empty()) {
    result = bootoutJobInUnit(target->uid, target->label, *recorded, registry);
  } else if (recorded) {
    if (!platform::cgroupExists(cgroups->job)) {
      // An entry whose cgroup is gone was left by an earlier boot.
      releaseJob(target->label, *cgroups, registry);
    } else {
      result = stopJob(*cgroups, recorded->exitTimeOutSeconds);
      if (result == 0) releaseJob(target->label, *cgroups, registry);
    }
  }
  close(registry);
  return result;
}

}  // namespace cordwell
