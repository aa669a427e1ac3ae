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
  std::string path = cgroupPath(coalition);
  std::string procs;
  if (!path.empty() && readWholeFile(path + "/cgroup.procs", procs)) return parsePids(procs, out);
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
