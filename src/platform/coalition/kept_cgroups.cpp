/*
 * Lists a coalition's member pids through descriptors kept open per cgroup id. When none are kept,
 * or the kept list no longer reads, the cgroup is found by path, checked, opened and kept, and the
 * next pass of the loop reads it. One mutex guards the map and stays held during the reads, so no
 * other thread closes a descriptor in use.
 */
#include "platform/coalition/kept_cgroups.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/coalition/cgroup_paths.h"
#include "platform/coalition/cgroup_subtree.h"

namespace cordwell::platform {
namespace {

// A cgroup's directory and member list, both open.
struct KeptCgroup {
  int directory = -1;
  int procs = -1;

  // Nothing closes the descriptors on destruction and copies share them, so this must be called
  // once before an entry is dropped.
  void close() {
    ::close(directory);
    ::close(procs);
  }
};

struct KeptCgroups {
  std::mutex mutex;
  std::unordered_map<uint64_t, KeptCgroup> byId;
};

KeptCgroups& keptCgroups() {
  static KeptCgroups kept;
  return kept;
}

// The cgroup's directory and member list, opened through its path once the directory
// proved to be the coalition's; false with errno set.
bool openCgroup(const std::string& path, const CgroupCoalition& coalition, KeptCgroup& out) {
  int directory = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  struct stat st {};
  // Checked on the open descriptor, so a directory swapped in at the path since the lookup is
  // refused.
  if (fstat(directory, &st) != 0 || static_cast<uint64_t>(st.st_ino) != coalition.cgroupId ||
      static_cast<uint64_t>(st.st_dev) != coalition.device) {
    close(directory);
    errno = ESTALE;
    return false;
  }
  int procs = openat(directory, "cgroup.procs", O_RDONLY | O_CLOEXEC);
  if (procs < 0) {
    int error = errno;
    close(directory);
    errno = error;
    return false;
  }
  out = KeptCgroup{directory, procs};
  return true;
}

}  // namespace

int readSubtree(const CgroupCoalition& coalition, bool below, std::vector<int>& pids,
                std::vector<uint64_t>& ids) {
  pids.clear();
  ids.assign(1, coalition.cgroupId);
  KeptCgroups& kept = keptCgroups();
  // The first pass may drop a stale entry and open a new one; the second reads it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::lock_guard<std::mutex> lock(kept.mutex);
      auto found = kept.byId.find(coalition.cgroupId);
      if (found != kept.byId.end()) {
        if (readCgroupMembers(found->second.procs, pids)) {
          return below ? walkBelow(found->second.directory, pids, ids) : 0;
        }
        found->second.close();
        kept.byId.erase(found);
      }
    }
    std::string path = coalitionCgroupPath(coalition);
    KeptCgroup opened;
    if (path.empty() || !openCgroup(path, coalition, opened)) return ENOENT;
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.byId.size() >= 8) {
      for (auto& entry : kept.byId) entry.second.close();
      kept.byId.clear();
    }
    // The search ran without the lock, so another thread may have kept this cgroup meanwhile: its
    // entry stays and the pair opened here is closed.
    if (!kept.byId.try_emplace(coalition.cgroupId, opened).second) opened.close();
  }
  return ENOENT;
}

}  // namespace cordwell::platform
