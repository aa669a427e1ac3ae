#include "platform/coalition/own_cgroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/cgroup/cgroup_mount.h"

namespace cordwell::platform {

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

}  // namespace cordwell::platform
