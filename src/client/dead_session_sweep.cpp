#include "client/dead_session_sweep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

#include "client/session_directory.h"
#include "platform/coalition_cgroup.h"
#include "platform/process_command.h"
#include "platform/process_info.h"
#include "session/session_cleanup.h"
#include "session/session_paths.h"

namespace cordwell {
namespace {

constexpr uint32_t kZombieStatus = 5;

// Session directories of this user, private to it as the session's own are.
std::vector<std::string> ownSessionDirectories() {
  std::vector<std::string> found;
  const std::string parentPath = sessionDirectoryParent(geteuid());
  DIR* parent = opendir(parentPath.c_str());
  if (parent == nullptr) return found;
  const size_t prefix = std::strlen(kSessionDirectoryPrefix);
  while (struct dirent* entry = readdir(parent)) {
    if (std::strncmp(entry->d_name, kSessionDirectoryPrefix, prefix) != 0) continue;
    std::string dir = parentPath + "/" + entry->d_name;
    struct stat st {};
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 077) == 0) {
      found.push_back(dir);
    }
  }
  closedir(parent);
  return found;
}

// Whether the session's client may still run: its pid names a live process. Its
// executable cannot tell: a client hides it from other processes of its user (it is not
// dumpable), and a host may run the client's code in a process of its own. A pid reused by
// another program only delays the sweep until that program ends; a zombie or nothing at
// all is a client that is gone.
bool clientMayRun(int pid) {
  uint32_t status = 0;
  uint64_t startTicks = 0;
  return pid > 0 && platform::processStat(pid, status, startTicks) && status != kZombieStatus;
}

// Directories named by a running agent or clean-up ("--root-session DIR",
// "--watch-session DIR", "--cleanup-session DIR").
std::set<std::string> directoriesInUse() {
  std::set<std::string> inUse;
  std::vector<int> pids;
  if (!platform::allProcessIds(pids)) return inUse;
  for (int pid : pids) {
    std::vector<std::string> arguments = platform::processArguments(pid);
    if (arguments.size() == 3 &&
        (arguments[1] == "--root-session" || arguments[1] == "--watch-session" ||
         arguments[1] == "--cleanup-session")) {
      inUse.insert(arguments[2]);
    }
  }
  return inUse;
}

}  // namespace

void sweepDeadSessions(const std::string& helper) {
  std::vector<std::string> abandoned;
  for (const std::string& dir : ownSessionDirectories()) {
    try {
      nlohmann::json config = readConfig(dir);
      if (!config["helper"].is_string() || config["helper"].get<std::string>() != helper) continue;
      if (!config["clientPid"].is_number_integer()) continue;
      if (clientMayRun(config["clientPid"].get<int>())) continue;
      abandoned.push_back(dir);
    } catch (...) {
      // Not (or not yet) a readable session of ours: not ours to judge.
    }
  }
  if (abandoned.empty()) return;
  const std::set<std::string> inUse = directoriesInUse();
  for (const std::string& dir : abandoned) {
    if (inUse.count(dir) != 0) continue;
    try {
      cleanupSession(dir);
    } catch (...) {
    }
  }
}

}  // namespace cordwell
