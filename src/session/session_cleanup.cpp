#include "session/session_cleanup.h"

#include <unistd.h>

#include "base/result_line.h"
#include "platform/cgroup/cgroup_members.h"
#include "platform/cgroup/cgroup_mount.h"
#include "platform/text/uuid_text.h"
#include "session/launch_agents.h"
#include "session/session_directory.h"

namespace cordwell {
namespace {

// Only a label this system makes names jobs that may be booted out.
bool wellFormedLabel(const std::string& label) {
  std::string prefix = kSessionLabelPrefix;
  if (label.size() < prefix.size() || label.compare(0, prefix.size(), prefix) != 0) return false;
  return platform::parseUuid(label.substr(prefix.size())).has_value();
}

// The watch agent starts the clean-up inside its own job, and booting a job out ends
// every process in it: a clean-up there would end itself half-way. It steps out into
// the per-user domain that holds the jobs first. Any other caller stays where it is.
void leaveOwnJob(const std::string& label) {
  std::string own = platform::cgroupOf(getpid());
  size_t slash = own.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  std::string job = own.substr(slash + 1);
  if (job != agentLabel(label, "watch") && job != agentLabel(label, "root")) return;
  auto mount = platform::cgroup2Mount();
  if (!mount) return;
  platform::moveToCgroup(mount->path + own.substr(0, slash), getpid());
}

}  // namespace

void removeSessionDirectory(const std::string& dir) {
  for (const char* entry : kSessionEntries) unlink((dir + "/" + entry).c_str());
  rmdir(dir.c_str());
}

int cleanupSession(const std::string& dir) { return cleanupSession(dir, readConfig(dir)); }

int cleanupSession(const std::string& dir, nlohmann::json config) {
  std::string label = utf8(config["label"]);
  if (!wellFormedLabel(label)) return 2;
  // Only the very executable the session was made with may tear it down.
  std::string own = helperPath();
  if (own.empty()) return 2;
  if (utf8(config["helper"]) != own) return 2;
  leaveOwnJob(label);
  bootoutAgent("root", label);
  bootoutAgent("watch", label);
  removeSessionDirectory(dir);
  return 0;
}

}  // namespace cordwell
