#include <unistd.h>

#include <cerrno>

#include "domain_target.h"
#include "job_cgroups.h"
#include "job_description.h"
#include "job_registry.h"
#include "job_start.h"
#include "job_stop.h"
#include "job_unit.h"
#include "platform/cgroup/cgroup_tree.h"
#include "requests.h"

namespace cordwell {
namespace {

constexpr int kClaimAttempts = 5;

// Makes the job's cgroup exclusively (the claim on the label), its reaper's cgroup and
// its registry entry. 0 or the errno; EEXIST when the label is loaded already.
int claimOnce(const JobDescription& job, const platform::JobCgroups& cgroups, uid_t uid) {
  int registry = openRegistry(uid, true);
  if (registry < 0) return errno;
  int error = platform::makeCgroup(cgroups.domain);
  if (error == 0 || error == EEXIST) error = platform::makeCgroup(cgroups.job);
  if (error == 0) {
    error = platform::makeCgroup(cgroups.reaper);
    if (error == EEXIST) error = 0;
    if (error == 0) error = recordJob(registry, job.label, {job.exitTimeOutSeconds, ""});
    if (error != 0) {
      platform::removeCgroup(cgroups.reaper, 0);
      platform::removeCgroup(cgroups.job, 0);
    }
  }
  close(registry);
  return error;
}

// A bootout of the user's last job removes the domain cgroup; one that does so between
// our steps shows as ENOENT, and the claim starts again.
int claimJob(const JobDescription& job, const platform::JobCgroups& cgroups, uid_t uid) {
  int error = ENOENT;
  for (int attempt = 0; attempt < kClaimAttempts && error == ENOENT; ++attempt) {
    error = claimOnce(job, cgroups, uid);
  }
  return error;
}

void unloadFailedJob(const JobDescription& job, const platform::JobCgroups& cgroups, uid_t uid) {
  stopJob(cgroups, 0);
  int registry = openRegistry(uid, false);
  if (registry < 0) return;
  releaseJob(job.label, cgroups, registry);
  close(registry);
}

}  // namespace

int bootstrapJob(const std::string& domainTarget, const std::string& plistPath) {
  auto uid = parseDomainTarget(domainTarget);
  if (!uid) return EINVAL;
  if (*uid != geteuid()) return EPERM;
  auto job = readJobDescription(plistPath);
  if (!job) return EINVAL;
  // Jobs are never restarted here: a job that asks for it is refused, not run otherwise.
  if (job->keepAlive) return ENOTSUP;
  // The user's service manager places a job it can start now; where it cannot move the
  // runner, or none answers, the job goes into the delegated subtree.
  if (job->runAtLoad && *uid != 0) {
    if (auto manager = platform::UserManager::connect(*uid)) {
      int error = startJobInUnit(*manager, *job, *uid);
      if (error != kNotPlaced) return error;
    }
  }
  // Never a job without its own cgroup.
  auto cgroups = platform::jobCgroups(*uid, job->label);
  if (!cgroups) return ENOTSUP;
  if (int error = claimJob(*job, *cgroups, *uid); error != 0) return error;
  if (!job->runAtLoad) return 0;
  int error = startJob(*job, *cgroups);
  if (error != 0) unloadFailedJob(*job, *cgroups, *uid);
  return error;
}

}  // namespace cordwell
