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

// A clean-up still inside an agent's job (the kernel could not start it outside) steps
// out first.
void leaveOwnJob(const std::string& label) {
  std::string domain = cleanupCgroup(label);
  if (!domain.empty()) platform::moveToCgroup(domain, getpid());
}

}  // namespace

std::string cleanupCgroup(const std::string& label) {
  std::string own = platform::cgroupOf(getpid());
  size_t slash = own.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  std::string job = own.substr(slash + 1);
  if (job != agentLabel(label, "watch") && job != agentLabel(label, "root")) return "";
  auto mount = platform::cgroup2Mount();
  if (!mount) return "";
  return mount->path + own.substr(0, slash);
}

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
