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
  int fd = open((path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int populated = cgroupEventsPopulated(fd);
  close(fd);
  return populated == 1;
}

bool waitCgroupEmpty(const std::string& path, int64_t timeoutMs) {
  const uint64_t deadline = absoluteNanoseconds() + static_cast<uint64_t>(timeoutMs) * 1000000;
  int fd = open((path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  bool empty = false;
  for (;;) {
    int populated = cgroupEventsPopulated(fd);
    if (populated == 0) {
      empty = true;
      break;
    }
    if (populated < 0) {
      // A cgroup removed after the open (its manager collecting it, say) reads no more.
      empty = !cgroupExists(path);
      break;
    }
    int64_t left = millisecondsLeft(deadline);
    if (left == 0) break;
    // The kernel flags a change of the file with POLLPRI; the short slice only guards
    // against a notice that slipped in between the read and the poll.
    struct pollfd notice {fd, POLLPRI, 0};
    poll(&notice, 1, static_cast<int>(std::min<int64_t>(left, 100)));
  }
  close(fd);
  return empty;
}

int signalCgroup(const std::string& path, int signal) {
  auto mount = cgroup2Mount();
  if (!mount || path.compare(0, mount->path.size(), mount->path) != 0) return 0;
  const std::string relative = path.substr(mount->path.size());
  int signalled = 0;
  for (int pid : cgroupProcs(path)) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;
    // The pidfd pins this process instance: checked here, it is the one signalled.
    if (cgroupOf(pid) == relative &&
        syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0) {
      ++signalled;
    }
    close(pidfd);
  }
  return signalled;
}

int killCgroup(const std::string& path) {
  int fd = open((path + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    int result = 0;
    while (write(fd, "1", 1) != 1) {
      if (errno != EINTR) {
        result = errno;
        break;
      }
    }
    close(fd);
    return result;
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
