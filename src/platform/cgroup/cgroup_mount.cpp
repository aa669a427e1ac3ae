/*
 * Finds where cgroup file systems are mounted and which cgroup a process is in, from text files
 * under /proc. The mountinfo lines become entries that two lookups filter: one keeps its first
 * usable cgroup2 match for the life of the process, the other parses the list again at each call.
 * Membership is read per process and does not depend on either.
 */
#include "platform/cgroup/cgroup_mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace cordwell::platform {
namespace {

// mountinfo escapes space, tab, newline and backslash as three octal digits.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Needs three characters after the backslash. For \040 the value runs 0, 4, 32, a space; a
    // sequence with a non-octal digit is copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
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

struct MountEntry {
  std::string fstype;
  std::string root;        // the mounted directory within its file system
  std::string mountPoint;  // unescaped
};

// The mounts of this process, as /proc/self/mountinfo lists them.
std::vector<MountEntry> mountEntries() {
  std::vector<MountEntry> entries;
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    // The optional fields before the separator vary in number, so the file system type is read
    // from behind it, not by counting from the start.
    size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    MountEntry entry;
    std::istringstream tail(line.substr(separator + 3));
    tail >> entry.fstype;
    std::istringstream head(line.substr(0, separator));
    std::string id, parent, devnum, mountPoint;
    head >> id >> parent >> devnum >> entry.root >> mountPoint;
    entry.mountPoint = unescapeMountField(mountPoint);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<CgroupMount> findCgroup2Mount() {
  for (const MountEntry& entry : mountEntries()) {
    if (entry.fstype != "cgroup2") continue;
    if (entry.root != "/") continue;  // a bind mount of a subtree is not the hierarchy's top
    CgroupMount mount;
    mount.path = entry.mountPoint;
    struct stat st {};
    if (stat(mount.path.c_str(), &st) != 0) continue;
    mount.device = static_cast<uint64_t>(st.st_dev);
    return mount;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CgroupMount> cgroup2Mount() {
  // An empty result is kept as well: a hierarchy mounted after the first call stays unseen by this
  // process.
  static const std::optional<CgroupMount> mount = findCgroup2Mount();
  return mount;
}

std::vector<std::string> cgroupMountPoints() {
  std::vector<std::string> points;
  for (const MountEntry& entry : mountEntries()) {
    if (entry.fstype == "cgroup2" || entry.fstype == "cgroup") points.push_back(entry.mountPoint);
  }
  return points;
}

std::string cgroupOf(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(file, line)) {
    // The v2 entry has hierarchy 0 and an empty controller list: "0::/a/b" gives "/a/b".
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return {};
}

}  // namespace cordwell::platform
