#include "client/dead_session_sweep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

#include "base/result_line.h"
#include "platform/cgroup/cgroup_mount.h"
#include "platform/process/process_command.h"
#include "platform/process/process_ids.h"
#include "platform/process/process_info.h"
#include "session/session_cleanup.h"
#include "session/session_directory.h"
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

// One session directory as its configuration describes it. Every value in it may have
// been written by any process of the user, so none of it proves anything alone.
struct DescribedSession {
  std::string dir;
  std::string label;
  bool clientMayRun = false;
  nlohmann::json config;
};

std::vector<DescribedSession> describedSessions() {
  std::vector<DescribedSession> sessions;
  for (const std::string& dir : ownSessionDirectories()) {
    try {
      nlohmann::json config = readConfig(dir);
      if (!config["clientPid"].is_number_integer()) continue;
      DescribedSession session{dir, utf8(config["label"]), false, config};
      session.clientMayRun = clientMayRun(config["clientPid"].get<int>());
      sessions.push_back(std::move(session));
    } catch (...) {
      // Not (or not yet) a readable session of ours: not ours to judge.
    }
  }
  return sessions;
}

// What runs now, from the processes themselves rather than from any file: the
// directories named by a running agent or clean-up ("--root-session DIR",
// "--watch-session DIR", "--cleanup-session DIR"), and the cgroups that such an agent
// lives in. The runner gives each agent's job a cgroup named by its label ("<session
// label>.root", ".watch"), so an agent there shows that its job runs, whichever
// directory its command line names. Other processes left in a job's cgroup (a browser's
// that outlived its agents) do not count: booting the job out is what ends them.
struct RunningNow {
  std::set<std::string> directories;
  std::set<std::string> agentCgroupNames;
};

RunningNow runningNow() {
  RunningNow running;
  std::vector<int> pids;
  if (!platform::allProcessIds(pids)) return running;
  const std::string labelPrefix = kSessionLabelPrefix;
  for (int pid : pids) {
    std::vector<std::string> arguments = platform::processArguments(pid);
    if (arguments.size() != 3) continue;
    const bool agent = arguments[1] == "--root-session" || arguments[1] == "--watch-session";
    if (!agent && arguments[1] != "--cleanup-session") continue;
    running.directories.insert(arguments[2]);
    if (!agent) continue;
    const std::string cgroup = platform::cgroupOf(pid);
    for (size_t start = 0; start < cgroup.size();) {
      size_t end = cgroup.find('/', start);
      if (end == std::string::npos) end = cgroup.size();
      if (cgroup.compare(start, labelPrefix.size(), labelPrefix) == 0) {
        running.agentCgroupNames.insert(cgroup.substr(start, end - start));
      }
      start = end + 1;
    }
  }
  return running;
}

// Whether an agent runs in either job of `label`: then the session is not dead, whatever
// a directory claims, and booting its jobs out would end live agents.
bool agentJobRuns(const RunningNow& running, const std::string& label) {
  return running.agentCgroupNames.count(label + ".root") != 0 ||
         running.agentCgroupNames.count(label + ".watch") != 0;
}

}  // namespace

void sweepDeadSessions(const std::string& helper) {
  std::vector<DescribedSession> abandoned;
  for (DescribedSession& session : describedSessions()) {
    if (!session.clientMayRun && session.config["helper"] == helper) {
      abandoned.push_back(std::move(session));
    }
  }
  if (abandoned.empty()) return;
  const RunningNow running = runningNow();
  // Read again after the processes: a session that starts meanwhile writes its
  // configuration, with its live client, before its agents start, and a copy planted
  // elsewhere can only follow that configuration. Any session whose client may run
  // keeps its label from the sweep, whichever directory names it too.
  std::set<std::string> liveLabels;
  for (const DescribedSession& session : describedSessions()) {
    if (session.clientMayRun) liveLabels.insert(session.label);
  }
  for (const DescribedSession& session : abandoned) {
    if (liveLabels.count(session.label) != 0 || running.directories.count(session.dir) != 0 ||
        agentJobRuns(running, session.label)) {
      continue;
    }
    try {
      // The configuration judged above, not one read again: a directory's contents can
      // change between two reads.
      cleanupSession(session.dir, session.config);
    } catch (...) {
    }
  }
}

}  // namespace cordwell
