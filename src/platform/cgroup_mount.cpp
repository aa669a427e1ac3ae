/*
 * Finds where the cgroup2 hierarchy is mounted and which of its cgroups a process is in, both by
 * parsing text from /proc. The mount is searched for once and the answer kept, while a process's
 * cgroup is read anew at each call.
 */
#include "platform/cgroup_mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace cordwell::platform {
namespace {

// mountinfo escapes space, tab, newline and backslash as three octal digits.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // An escape needs three more characters after the backslash; a shorter tail is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      // For \040 the value is (0 * 8 + 4) * 8 + 0 = 32, a space.
      if (octal) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::optional<CgroupMount> findCgroup2Mount() {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    // The number of optional fields before this separator varies, so the filesystem type is found
    // from the separator and not by counting fields.
    size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream tail(line.substr(separator + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, separator));
    std::string id, parent, devnum, root, mountPoint;
    head >> id >> parent >> devnum >> root >> mountPoint;
    if (root != "/") continue;  // a bind mount of a subtree is not the hierarchy's top
    CgroupMount mount;
    mount.path = unescapeMountField(mountPoint);
    struct stat st {};
    if (stat(mount.path.c_str(), &st) != 0) continue;
    mount.device = static_cast<uint64_t>(st.st_dev);
    return mount;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CgroupMount> cgroup2Mount() {
  // Initialised once even when threads race here; a failed search is kept too.
  static const std::optional<CgroupMount> mount = findCgroup2Mount();
  return mount;
}

std::string cgroupOf(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(file, line)) {
    // The cgroup2 entry has hierarchy 0 and no controller names: 0::/a/b gives /a/b.
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return {};
}

}  // namespace cordwell::platform
