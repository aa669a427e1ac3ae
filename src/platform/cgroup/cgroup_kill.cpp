#include "platform/cgroup/cgroup_kill.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/cgroup/cgroup_members.h"
#include "platform/cgroup/cgroup_mount.h"
#include "platform/cgroup/cgroup_tree.h"
#include "platform/io/scoped_fd.h"
#include "platform/time/clock.h"

namespace cordwell::platform {
namespace {

int64_t millisecondsLeft(uint64_t deadline) {
  uint64_t now = absoluteNanoseconds();
  return now >= deadline ? 0 : static_cast<int64_t>((deadline - now) / 1000000);
}

}  // namespace

int cgroupEventsPopulated(int eventsFd) {
  char text[256];
  ssize_t length = pread(eventsFd, text, sizeof text - 1, 0);
  if (length < 0) return -1;
  text[length] = '\0';
  const char* field = strstr(text, "populated ");
  if (field == nullptr) return -1;
  return field[10] == '1' ? 1 : 0;
}

bool cgroupPopulated(const std::string& path) {
  ScopedFd events(open((path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  return events && cgroupEventsPopulated(events.get()) == 1;
}

bool waitCgroupEmpty(const std::string& path, int64_t timeoutMs) {
  const uint64_t deadline = absoluteNanoseconds() + static_cast<uint64_t>(timeoutMs) * 1000000;
  ScopedFd events(open((path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  if (!events) return errno == ENOENT;
  for (;;) {
    int populated = cgroupEventsPopulated(events.get());
    if (populated == 0) return true;
    // A cgroup removed after the open (its manager collecting it, say) reads no more.
    if (populated < 0) return !cgroupExists(path);
    int64_t left = millisecondsLeft(deadline);
    if (left == 0) return false;
    // The kernel flags a change of the file with POLLPRI; the short slice only guards
    // against a notice that slipped in between the read and the poll.
    struct pollfd notice {events.get(), POLLPRI, 0};
    poll(&notice, 1, static_cast<int>(std::min<int64_t>(left, 100)));
  }
}

int signalCgroup(const std::string& path, int signal) {
  auto mount = cgroup2Mount();
  if (!mount || path.compare(0, mount->path.size(), mount->path) != 0) return 0;
  const std::string relative = path.substr(mount->path.size());
  int signalled = 0;
  for (int pid : cgroupProcs(path)) {
    ScopedFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) continue;
    // The pidfd pins this process instance: checked here, it is the one signalled.
    if (cgroupOf(pid) == relative &&
        syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0) {
      ++signalled;
    }
  }
  return signalled;
}

int killCgroup(const std::string& path) {
  ScopedFd killFile(open((path + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
  if (killFile) {
    while (write(killFile.get(), "1", 1) != 1) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }
  int error = errno;
  if (error != ENOENT) return error;
  // Gone (its manager collected it, say): nothing is left to kill.
  if (!cgroupExists(path)) return 0;
  // No cgroup.kill: repeat until a member forking at the wrong moment is caught too.
  for (int round = 0; round < 100 && cgroupPopulated(path); ++round) {
    signalCgroup(path, SIGKILL);
    waitCgroupEmpty(path, 20);
  }
  return cgroupPopulated(path) ? EBUSY : 0;
}

bool killCgroupAndWait(const std::string& path, int64_t timeoutMs) {
  if (killCgroup(path) != 0) return false;
  return waitCgroupEmpty(path, timeoutMs);
}

}  // namespace cordwell::platform
