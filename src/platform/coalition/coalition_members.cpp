#include "platform/coalition/coalition_members.h"

#include <errno.h>

#include <algorithm>
#include <string>

#include "platform/cgroup/cgroup_mount.h"
#include "platform/coalition/cgroup_paths.h"
#include "platform/coalition/kept_cgroups.h"
#include "platform/process/process_ids.h"

namespace cordwell::platform {

bool coalitionCandidates(const CgroupCoalition& coalition, std::vector<int>& out,
                         std::vector<uint64_t>& subtree) {
  int error = readSubtree(coalition, true, out, subtree);
  if (error == 0) return true;
  if (error != ENOENT) {
    errno = error;
    return false;
  }
  // Removed (so nobody is in it or below it any more), or never found: ask every process.
  subtree.clear();
  return allProcessIds(out);
}

bool cgroupWithin(const CgroupCoalition& coalition, uint64_t id) {
  if (id == coalition.cgroupId) return true;
  std::vector<int> pids;
  std::vector<uint64_t> ids;
  if (readSubtree(coalition, true, pids, ids) != 0) return false;
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void rememberCgroupOf(int pid, const CgroupCoalition& coalition) {
  auto mount = cgroup2Mount();
  std::string relative = cgroupOf(pid);
  if (!mount || mount->device != coalition.device || relative.empty()) return;
  std::string path = mount->path + relative;
  // Read by pid, and checked by the directory's own id: a wrong hint is merely unused.
  if (!isCoalitionCgroup(path.c_str(), coalition)) return;
  rememberCgroupPath(coalition, path);
  // Opens and keeps the cgroup's directory and member list now, by one read of the list.
  std::vector<int> pids;
  std::vector<uint64_t> ids;
  readSubtree(coalition, false, pids, ids);
}

}  // namespace cordwell::platform
