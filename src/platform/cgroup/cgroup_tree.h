#pragma once
// Making and removing cgroup directories of the cgroup2 hierarchy. Paths are absolute
// (they start with the mount's path, see cgroup_mount.h).
#include <cstdint>
#include <string>

namespace cordwell::platform {

// mkdir with mode 0755: 0, or the errno (EEXIST when it is there already).
int makeCgroup(const std::string& path);

bool cgroupExists(const std::string& path);

// rmdir, repeated while the kernel still tears down a member that has just gone (EBUSY),
// for up to `timeoutMs`. 0 when the cgroup is gone (also when it was never there), else
// the errno.
int removeCgroup(const std::string& path, int64_t timeoutMs);

// removeCgroup after removing every cgroup below this one, for a cgroup that holds no
// process any more at any depth.
int removeCgroupTree(const std::string& path, int64_t timeoutMs);

}  // namespace cordwell::platform
