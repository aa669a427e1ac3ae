#include "platform/coalition/cgroup_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/cgroup/cgroup_mount.h"
#include "platform/coalition/cgroup_subtree.h"

namespace cordwell::platform {
namespace {

struct CgroupPaths {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::string> byId;
};

CgroupPaths& cgroupPaths() {
  static CgroupPaths paths;
  return paths;
}

// Searches the hierarchy below `root` for the coalition's cgroup, depth first, one
// directory open at a time. A cgroup removed while the walk runs (as sessions end all the
// time) is passed over, as is one this process may not read; neither ends the search.
std::string findCgroup(const std::string& root, const CgroupCoalition& coalition) {
  std::vector<std::string> pending{root};
  std::vector<std::string> names;
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    int directory = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) continue;
    struct stat st {};
    bool found = fstat(directory, &st) == 0 &&
                 static_cast<uint64_t>(st.st_ino) == coalition.cgroupId &&
                 static_cast<uint64_t>(st.st_dev) == coalition.device;
    // A link count of 2: no cgroup below this one.
    bool listed = !found && st.st_nlink > 2 && childCgroups(directory, names);
    close(directory);
    if (found) return path;
    if (!listed) continue;
    for (const std::string& name : names) pending.push_back(path + "/" + name);
  }
  return {};
}

}  // namespace

std::string coalitionCgroupPath(const CgroupCoalition& coalition) {
  auto mount = cgroup2Mount();
  if (!mount || mount->device != coalition.device) return {};
  CgroupPaths& paths = cgroupPaths();
  {
    std::lock_guard<std::mutex> lock(paths.mutex);
    auto known = paths.byId.find(coalition.cgroupId);
    if (known != paths.byId.end() && isCoalitionCgroup(known->second.c_str(), coalition)) {
      return known->second;
    }
  }
  std::string path = findCgroup(mount->path, coalition);
  if (path.empty()) return path;
  rememberCgroupPath(coalition, path);
  return path;
}

void rememberCgroupPath(const CgroupCoalition& coalition, const std::string& path) {
  CgroupPaths& paths = cgroupPaths();
  std::lock_guard<std::mutex> lock(paths.mutex);
  if (paths.byId.size() >= 64) paths.byId.clear();
  paths.byId[coalition.cgroupId] = path;
}

}  // namespace cordwell::platform
