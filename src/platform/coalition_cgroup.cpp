#include "platform/coalition_cgroup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/cgroup_mount.h"
#include "platform/pidfd.h"
#include "platform/process_files.h"

namespace cordwell::platform {
namespace {

// A cgroup's directory and member list, both open.
struct KeptCgroup {
  int directory = -1;
  int procs = -1;

  void close() {
    ::close(directory);
    ::close(procs);
  }
};

// Where each cgroup id was last found. Entries are checked by inode before use, so a
// moved or removed cgroup only costs a walk of the hierarchy.
struct CgroupPaths {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::string> byId;
  // The directory and member list of each cgroup sampled, kept open: they stay bound to
  // their cgroup (and reads fail once that is removed), and cgroup ids are never reused
  // while the system runs, so a sample reads them without walking the cgroup's path again.
  std::unordered_map<uint64_t, KeptCgroup> keptById;
};

CgroupPaths& cgroupPaths() {
  static CgroupPaths paths;
  return paths;
}

bool isCgroup(const std::string& path, const CgroupCoalition& coalition) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         static_cast<uint64_t>(st.st_ino) == coalition.cgroupId &&
         static_cast<uint64_t>(st.st_dev) == coalition.device;
}

// The cgroup's directory and member list, opened through its path once the directory
// proved to be the coalition's; false with errno set.
bool openCgroup(const std::string& path, const CgroupCoalition& coalition, KeptCgroup& out) {
  int directory = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  struct stat st {};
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

// The whole file from its start.
bool readFromStart(int fd, std::string& out) {
  out.clear();
  char buffer[4096];
  for (off_t offset = 0;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
}

// The pids of a cgroup.procs text, appended.
void parsePids(const std::string& text, std::vector<int>& out) {
  const char* cursor = text.c_str();
  while (*cursor != '\0') {
    char* end = nullptr;
    long pid = std::strtol(cursor, &end, 10);
    if (end == cursor) break;
    if (pid > 0) out.push_back(static_cast<int>(pid));
    cursor = end;
  }
}

// The names of the cgroups directly below the one whose directory `fd` is.
bool childCgroups(int fd, std::vector<std::string>& out) {
  out.clear();
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  alignas(8) char buffer[8192];
  for (;;) {
    ssize_t n = getdents64(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      auto* entry = reinterpret_cast<struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (entry->d_type != DT_DIR || std::strcmp(entry->d_name, ".") == 0 ||
          std::strcmp(entry->d_name, "..") == 0) {
        continue;
      }
      out.emplace_back(entry->d_name);
    }
  }
}

// A removed cgroup answers ENOENT or ENODEV: it holds nobody any more.
bool removedMeanwhile(int error) { return error == ENOENT || error == ENODEV; }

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

std::string cgroupPath(const CgroupCoalition& coalition) {
  auto mount = cgroup2Mount();
  if (!mount || mount->device != coalition.device) return {};
  CgroupPaths& paths = cgroupPaths();
  {
    std::lock_guard<std::mutex> lock(paths.mutex);
    auto known = paths.byId.find(coalition.cgroupId);
    if (known != paths.byId.end() && isCgroup(known->second, coalition)) return known->second;
  }
  std::string path = findCgroup(mount->path, coalition);
  if (path.empty()) return path;
  std::lock_guard<std::mutex> lock(paths.mutex);
  if (paths.byId.size() >= 64) paths.byId.clear();
  paths.byId[coalition.cgroupId] = path;
  return path;
}

// Appends the members of the cgroup below `parent` named `name`, pushes its open directory
// on `pending` and its id on `ids`. False only for a failure other than its removal.
bool visitChild(int parent, const char* name, std::vector<int>& pending, std::vector<int>& pids,
                std::vector<uint64_t>& ids) {
  int directory = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) return removedMeanwhile(errno);
  struct stat st {};
  int procs = fstat(directory, &st) == 0 ? openat(directory, "cgroup.procs", O_RDONLY | O_CLOEXEC) : -1;
  std::string text;
  bool read = procs >= 0 && readFromStart(procs, text);
  int error = errno;
  if (procs >= 0) close(procs);
  if (!read) {
    close(directory);
    return removedMeanwhile(error);
  }
  parsePids(text, pids);
  ids.push_back(static_cast<uint64_t>(st.st_ino));
  pending.push_back(directory);
  return true;
}

// The members of every cgroup below the kept one, appended. Each cgroup's member list is
// read before its subdirectories are listed, so a process that moves down into a new
// cgroup while the walk runs is met in one of them. `ids` receives the id of every cgroup
// walked. 0, or the errno of a failure other than a cgroup's removal.
int walkBelow(const KeptCgroup& top, std::vector<int>& pids, std::vector<uint64_t>& ids) {
  // A cgroup directory's link count is 2 plus the number of cgroups right below it: the
  // usual case, no cgroup below the session's, costs one fstat.
  struct stat st {};
  if (fstat(top.directory, &st) != 0) return errno;
  if (st.st_nlink == 2) return 0;
  std::vector<std::string> names;
  if (!childCgroups(top.directory, names)) return errno;
  std::vector<int> pending;
  int error = 0;
  auto visitAll = [&](int parent) {
    for (const std::string& name : names) {
      if (error == 0 && !visitChild(parent, name.c_str(), pending, pids, ids)) error = errno;
    }
  };
  visitAll(top.directory);
  while (!pending.empty()) {
    int directory = pending.back();
    pending.pop_back();
    if (error == 0) {
      if (childCgroups(directory, names)) {
        visitAll(directory);
      } else if (!removedMeanwhile(errno)) {
        error = errno;
      }
    }
    close(directory);
  }
  return error;
}

// Reads the coalition's own member list through its kept cgroup, opening that at the
// first use or after its removal; then, with `below`, the lists of every cgroup below.
// 0, ENOENT when the cgroup cannot be found, or the errno of another failure.
int readSubtree(const CgroupCoalition& coalition, bool below, std::vector<int>& pids,
                std::vector<uint64_t>& ids) {
  pids.clear();
  ids.assign(1, coalition.cgroupId);
  CgroupPaths& paths = cgroupPaths();
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::lock_guard<std::mutex> lock(paths.mutex);
      auto kept = paths.keptById.find(coalition.cgroupId);
      if (kept != paths.keptById.end()) {
        std::string text;
        if (readFromStart(kept->second.procs, text)) {
          parsePids(text, pids);
          return below ? walkBelow(kept->second, pids, ids) : 0;
        }
        kept->second.close();
        paths.keptById.erase(kept);
      }
    }
    std::string path = cgroupPath(coalition);
    KeptCgroup opened;
    if (path.empty() || !openCgroup(path, coalition, opened)) return ENOENT;
    std::lock_guard<std::mutex> lock(paths.mutex);
    if (paths.keptById.size() >= 8) {
      for (auto& entry : paths.keptById) entry.second.close();
      paths.keptById.clear();
    }
    if (!paths.keptById.try_emplace(coalition.cgroupId, opened).second) opened.close();
  }
  return ENOENT;
}

}  // namespace

bool cgroupCoalitionOf(int pid, CgroupCoalition& out) {
  auto mount = cgroup2Mount();
  if (!mount) {
    errno = ENOENT;
    return false;
  }
  PidFd process = openPidFd(pid);
  if (!process) return false;
  uint64_t id = 0;
  PidFdInfo info;
  if (pidFdInfo(process, info)) {
    id = info.cgroupId;
  } else if (errno == ESRCH) {
    return false;
  }
  if (id == 0) {
    std::string relative = cgroupOf(pid);
    struct stat st {};
    if (relative.empty() || stat((mount->path + relative).c_str(), &st) != 0) {
      if (!pidFdAlive(process)) errno = ESRCH;
      return false;
    }
    id = static_cast<uint64_t>(st.st_ino);
    // Read by pid: it counts only if the pinned process still holds that pid.
    if (pidFdSignal(process, 0) != 0 && errno != EPERM) return false;
  }
  out.cgroupId = id;
  out.device = mount->device;
  return true;
}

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
  if (!isCgroup(path, coalition)) return;
  CgroupPaths& paths = cgroupPaths();
  {
    std::lock_guard<std::mutex> lock(paths.mutex);
    if (paths.byId.size() >= 64) paths.byId.clear();
    paths.byId[coalition.cgroupId] = path;
  }
  // Opens and keeps the cgroup's directory and member list now, by one read of the list.
  std::vector<int> pids;
  std::vector<uint64_t> ids;
  readSubtree(coalition, false, pids, ids);
}

bool selfWithin(const CgroupCoalition& coalition) {
  auto mount = cgroup2Mount();
  std::string own = cgroupOf(getpid());
  if (!mount || mount->device != coalition.device || own.empty() || own[0] != '/') return false;
  // The own cgroup and each of its ancestors up to the root of the mount.
  for (size_t end = own.size();; end = own.rfind('/', end - 1)) {
    struct stat st {};
    std::string path = mount->path + own.substr(0, end);
    if (stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_ino) == coalition.cgroupId &&
        static_cast<uint64_t>(st.st_dev) == coalition.device) {
      return true;
    }
    if (end == 0) return false;
  }
}

std::string coalitionCgroupPath(const CgroupCoalition& coalition) { return cgroupPath(coalition); }

bool allProcessIds(std::vector<int>& out) {
  out.clear();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end == '\0' && pid > 0) out.push_back(static_cast<int>(pid));
  }
  closedir(proc);
  return true;
}

}  // namespace cordwell::platform
