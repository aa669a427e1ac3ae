#include "platform/coalition/kept_cgroups.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/coalition/cgroup_paths.h"
#include "platform/coalition/cgroup_subtree.h"

namespace cordwell::platform {
namespace {

// A cgroup's directory and member list, both open, and those of every cgroup below it
// as the last walk found them.
struct KeptCgroup {
  ScopedFd directory;
  ScopedFd procs;
  bool walked = false;
  uint64_t links = 0;  // the directory's link count at that walk
  std::vector<WalkedCgroup> below;

  void forgetWalk() {
    below.clear();
    walked = false;
  }
};

uint64_t linksOf(int directory) {
  struct stat st {};
  return fstat(directory, &st) == 0 ? static_cast<uint64_t>(st.st_nlink) : 0;
}

// The members of the cgroups below through the descriptors kept from the last walk, as
// long as none of them has gained or lost a cgroup right below it (its link count) or
// been removed (its list no longer reads). Each list is read before its directory is
// looked at, as the walk does. False when the subtree has to be walked again.
bool readKeptBelow(KeptCgroup& kept, std::vector<int>& pids, std::vector<uint64_t>& ids) {
  if (!kept.walked || linksOf(kept.directory.get()) != kept.links) return false;
  for (const WalkedCgroup& cgroup : kept.below) {
    if (!readCgroupMembers(cgroup.procs.get(), pids) || linksOf(cgroup.directory.get()) != cgroup.links) {
      return false;
    }
    ids.push_back(cgroup.id);
  }
  return true;
}

// Walks the subtree afresh and keeps what it opened for the next samples.
int walkAndKeep(KeptCgroup& kept, std::vector<int>& pids, std::vector<uint64_t>& ids) {
  kept.forgetWalk();
  kept.links = linksOf(kept.directory.get());
  int error = walkBelow(kept.directory.get(), pids, ids, &kept.below);
  if (error != 0 || kept.links == 0) {
    kept.forgetWalk();
    return error;
  }
  kept.walked = true;
  return 0;
}

// The members below, read through the kept walk when the subtree is unchanged.
int readBelow(KeptCgroup& kept, std::vector<int>& pids, std::vector<uint64_t>& ids) {
  const size_t ownMembers = pids.size();
  const size_t ownIds = ids.size();
  if (readKeptBelow(kept, pids, ids)) return 0;
  pids.resize(ownMembers);
  ids.resize(ownIds);
  return walkAndKeep(kept, pids, ids);
}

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
  ScopedFd directory(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return false;
  struct stat st {};
  if (fstat(directory.get(), &st) != 0 || static_cast<uint64_t>(st.st_ino) != coalition.cgroupId ||
      static_cast<uint64_t>(st.st_dev) != coalition.device) {
    errno = ESTALE;
    return false;
  }
  ScopedFd procs(openat(directory.get(), "cgroup.procs", O_RDONLY | O_CLOEXEC));
  if (!procs) return false;
  out.directory = std::move(directory);
  out.procs = std::move(procs);
  return true;
}

}  // namespace

int readSubtree(const CgroupCoalition& coalition, bool below, std::vector<int>& pids,
                std::vector<uint64_t>& ids) {
  pids.clear();
  ids.assign(1, coalition.cgroupId);
  KeptCgroups& kept = keptCgroups();
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::lock_guard<std::mutex> lock(kept.mutex);
      auto found = kept.byId.find(coalition.cgroupId);
      if (found != kept.byId.end()) {
        if (readCgroupMembers(found->second.procs.get(), pids)) {
          return below ? readBelow(found->second, pids, ids) : 0;
        }
        kept.byId.erase(found);
      }
    }
    std::string path = coalitionCgroupPath(coalition);
    KeptCgroup opened;
    if (path.empty() || !openCgroup(path, coalition, opened)) return ENOENT;
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.byId.size() >= 8) kept.byId.clear();
    // Where another thread kept the cgroup meanwhile, `opened` stays here and is closed.
    kept.byId.try_emplace(coalition.cgroupId, std::move(opened));
  }
  return ENOENT;
}

}  // namespace cordwell::platform
