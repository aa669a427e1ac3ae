#pragma once
// Signalling every process of a cgroup and waiting until none is left.
#include <cstdint>
#include <string>

namespace cordwell::platform {

// "populated 1" in cgroup.events: a live process is in the cgroup or below it.
// False once the cgroup is gone.
bool cgroupPopulated(const std::string& path);
// The same from an open cgroup.events: 1 populated, 0 empty, -1 unreadable.
int cgroupEventsPopulated(int eventsFd);

// Waits, woken by the kernel's change notice on cgroup.events, until the cgroup holds no
// live process or `timeoutMs` passed. True when it is empty (or gone).
bool waitCgroupEmpty(const std::string& path, int64_t timeoutMs);

// Sends `signal` to every process listed in the cgroup, each through a pidfd checked to
// still be in the cgroup, so no process that took a listed pid over is hit. Returns how
// many were signalled.
int signalCgroup(const std::string& path, int signal);

// Kills every process of the cgroup and its descendants at once (cgroup.kill; on a
// kernel without it, SIGKILL to every listed member until none is left). 0 or the errno;
// 0 for a cgroup that is gone.
int killCgroup(const std::string& path);

// killCgroup, then waitCgroupEmpty: true once nothing is left in the cgroup (or it is
// gone) within `timeoutMs`.
bool killCgroupAndWait(const std::string& path, int64_t timeoutMs);

}  // namespace cordwell::platform
