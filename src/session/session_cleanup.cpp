#include "session/session_cleanup.h"

#include <unistd.h>

#include "client/launch_agents.h"
#include "client/session_directory.h"
#include "entry/result_line.h"
#include "session/uuid_label.h"

namespace cordwell {
namespace {

// Only a label this system makes names jobs that may be booted out.
bool wellFormedLabel(const std::string& label) {
  std::string prefix = kSessionLabelPrefix;
  if (label.size() < prefix.size() || label.compare(0, prefix.size(), prefix) != 0) return false;
  return isUuidText(label.substr(prefix.size()));
}

}  // namespace

void removeSessionDirectory(const std::string& dir) {
  for (const char* entry : kSessionEntries) unlink((dir + "/" + entry).c_str());
  rmdir(dir.c_str());
}

int cleanupSession(const std::string& dir) {
  nlohmann::json config = readConfig(dir);
  std::string label = utf8(config["label"]);
  if (!wellFormedLabel(label)) return 2;
  // Only the very executable the session was made with may tear it down.
  std::string own = helperPath();
  if (own.empty()) return 2;
  if (utf8(config["helper"]) != own) return 2;
  bootoutAgent("root", label);
  bootoutAgent("watch", label);
  removeSessionDirectory(dir);
  return 0;
}

}  // namespace cordwell
