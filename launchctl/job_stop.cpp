#include "job_stop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "job_registry.h"
#include "platform/cgroup/cgroup_kill.h"
#include "platform/cgroup/cgroup_members.h"
#include "platform/cgroup/cgroup_mount.h"
#include "platform/cgroup/cgroup_tree.h"

namespace cordwell {
namespace {

// Bounds for what the kernel does on its own; only a process stuck in the kernel
// makes them matter.
constexpr int64_t kKillWaitMs = 30000;
constexpr int64_t kRemoveWaitMs = 5000;
constexpr uint64_t kLongestExitTimeOutSeconds = 24 * 60 * 60;

int64_t exitTimeOutMs(uint64_t seconds) {
  return static_cast<int64_t>(std::min(seconds, kLongestExitTimeOutSeconds)) * 1000;
}

// Kills what is left in the cgroup, waits until it is empty and removes it.
int emptyAndRemove(const std::string& cgroup) {
  if (!platform::waitCgroupEmpty(cgroup, 0)) {
    int error = platform::killCgroup(cgroup);
    if (error != 0) return error;
    if (!platform::waitCgroupEmpty(cgroup, kKillWaitMs)) return EBUSY;
  }
  return platform::removeCgroupTree(cgroup, kRemoveWaitMs);
}

// A job may boot itself out (a session's clean-up does so from inside its agent): then
// the runner first steps out into the domain cgroup, or it would stop itself halfway and
// leave the job's cgroup and entry behind.
void leaveJobCgroup(const platform::JobCgroups& cgroups) {
  auto mount = platform::cgroup2Mount();
  if (!mount) return;
  const std::string own = mount->path + platform::cgroupOf(getpid());
  if (own == cgroups.job || own.rfind(cgroups.job + "/", 0) == 0) {
    platform::moveToCgroup(cgroups.domain, getpid());
  }
}

}  // namespace

int stopJob(const platform::JobCgroups& cgroups, uint64_t exitTimeOutSeconds) {
  leaveJobCgroup(cgroups);
  if (platform::signalCgroup(cgroups.job, SIGTERM) > 0) {
    platform::waitCgroupEmpty(cgroups.job, exitTimeOutMs(exitTimeOutSeconds));
  }
  if (int error = emptyAndRemove(cgroups.job); error != 0) return error;
  // The reaper exits once it has reaped the last of the job; the wait only covers that.
  platform::waitCgroupEmpty(cgroups.reaper, kRemoveWaitMs);
  return emptyAndRemove(cgroups.reaper);
}

void releaseJob(const std::string& label, const platform::JobCgroups& cgroups, int registryFd) {
  forgetJob(registryFd, label);
  platform::removeCgroup(cgroups.domain, 0);  // busy while other jobs or a host live in it
}

}  // namespace cordwell
