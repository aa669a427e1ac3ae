#include "platform/coalition_cgroup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/cgroup_mount.h"
#include "platform/pidfd.h"
#include "platform/process_files.h"

namespace cordwell::platform {
namespace {

// Where each cgroup id was last found. Entries are checked by inode before use, so a
// moved or removed cgroup only costs a walk of the hierarchy.
struct CgroupPaths {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::string> byId;
  // The member list of each cgroup sampled, kept open: it stays bound to its cgroup (and
  // reads fail once that is removed), and cgroup ids are never reused while the system
  // runs, so a sample reads it without walking the cgroup's path again.
  std::unordered_map<uint64_t, int> procsById;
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

std::string findCgroup(const std::string& root, const CgroupCoalition& coalition) {
  if (isCgroup(root, coalition)) return root;
  namespace fs = std::filesystem;
  std::error_code error;
  fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied,
                                        error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (!walk->is_directory(error)) continue;
    std::string path = walk->path().string();
    if (isCgroup(path, coalition)) return path;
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

// The cgroup's member list, opened through its directory once the directory proved to
// be the coalition's; -1 with errno set.
int openProcs(const std::string& path, const CgroupCoalition& coalition) {
  int directory = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return -1;
  struct stat st {};
  int procs = -1;
  if (fstat(directory, &st) == 0 && static_cast<uint64_t>(st.st_ino) == coalition.cgroupId &&
      static_cast<uint64_t>(st.st_dev) == coalition.device) {
    procs = openat(directory, "cgroup.procs", O_RDONLY | O_CLOEXEC);
  } else {
    errno = ESTALE;
  }
  int error = errno;
  close(directory);
  errno = error;
  return procs;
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

// The coalition's member list through the kept descriptor, opening it at the first read.
bool readKeptProcs(const CgroupCoalition& coalition, std::string& out) {
  CgroupPaths& paths = cgroupPaths();
  {
    std::lock_guard<std::mutex> lock(paths.mutex);
    auto kept = paths.procsById.find(coalition.cgroupId);
    if (kept != paths.procsById.end()) {
      if (readFromStart(kept->second, out)) return true;
      close(kept->second);
      paths.procsById.erase(kept);
    }
  }
  std::string path = cgroupPath(coalition);
  if (path.empty()) return false;
  int procs = openProcs(path, coalition);
  if (procs < 0) return false;
  if (!readFromStart(procs, out)) {
    close(procs);
    return false;
  }
  std::lock_guard<std::mutex> lock(paths.mutex);
  if (paths.procsById.size() >= 8) {
    for (auto& entry : paths.procsById) close(entry.second);
    paths.procsById.clear();
  }
  auto [entry, inserted] = paths.procsById.try_emplace(coalition.cgroupId, procs);
  if (!inserted) close(procs);  // another thread kept one meanwhile
  return true;
}

bool parsePids(const std::string& text, std::vector<int>& out) {
  out.clear();
  const char* cursor = text.c_str();
  while (*cursor != '\0') {
    char* end = nullptr;
    long pid = std::strtol(cursor, &end, 10);
    if (end == cursor) break;
    if (pid > 0) out.push_back(static_cast<int>(pid));
    cursor = end;
  }
  return true;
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

bool coalitionCandidates(const CgroupCoalition& coalition, std::vector<int>& out) {
  std::string procs;
  if (readKeptProcs(coalition, procs)) return parsePids(procs, out);
  // Moved away between the check and the read, or never found: ask every process.
  return allProcessIds(out);
}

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
