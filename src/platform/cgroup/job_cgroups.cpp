#include "platform/cgroup/job_cgroups.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/cgroup/cgroup_mount.h"

namespace cordwell::platform {
namespace {

// Whether the cgroup at `path` is handed to `uid`: its directory and its member list.
bool ownedBy(const std::string& path, uid_t uid) {
  struct stat directory {}, members {};
  return lstat(path.c_str(), &directory) == 0 && S_ISDIR(directory.st_mode) &&
         directory.st_uid == uid && lstat((path + "/cgroup.procs").c_str(), &members) == 0 &&
         members.st_uid == uid;
}

// The top of the subtree delegated to the user that this process runs in (as its caller,
// the host, does): the highest ancestor of its own cgroup up to which every cgroup is the
// user's. For root that is the whole hierarchy. Empty when this process's own cgroup is
// not the user's.
std::string delegatedTop(const std::string& mount, uid_t uid) {
  std::string relative = cgroupOf(getpid());
  std::string top;
  while (!relative.empty()) {
    const std::string path = relative == "/" ? mount : mount + relative;
    if (!ownedBy(path, uid)) break;
    top = path;
    if (relative == "/") break;
    const size_t slash = relative.rfind('/');
    relative = slash == 0 ? "/" : relative.substr(0, slash);
  }
  return top;
}

}  // namespace

JobCgroups jobCgroupsIn(const std::string& domain, const std::string& label) {
  return JobCgroups{domain, domain + "/" + label, domain + "/.reaper." + label};
}

std::optional<JobCgroups> jobCgroups(uid_t uid, const std::string& label) {
  auto mount = cgroup2Mount();
  if (!mount) return std::nullopt;
  const std::string name = "cordwell.gui-" + std::to_string(uid);
  const std::string top = delegatedTop(mount->path, uid);
  if (top.empty()) return jobCgroupsIn(mount->path + "/" + name, label);  // scripts/delegate-cgroup's
  // The domain may be the delegated subtree itself.
  if (top.substr(top.rfind('/') + 1) == name) return jobCgroupsIn(top, label);
  return jobCgroupsIn(top + "/" + name, label);
}

}  // namespace cordwell::platform
