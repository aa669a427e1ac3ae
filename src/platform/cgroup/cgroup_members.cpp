/*
 * Lists a cgroup's members and moves processes in, through reads and writes of its cgroup.procs
 * file.
 */
#include "platform/cgroup/cgroup_members.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace cordwell::platform {

std::vector<int> cgroupProcs(const std::string& path) {
  std::vector<int> pids;
  std::ifstream procs(path + "/cgroup.procs");
  int pid = 0;
  while (procs >> pid) pids.push_back(pid);
  return pids;
}

int openCgroupProcs(const std::string& path) {
  return open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
}

int joinCgroup(int procsFd) {
  // "0" names the writer itself.
  for (;;) {
    if (write(procsFd, "0", 1) == 1) return 0;
    if (errno != EINTR) return errno;
  }
}

int moveToCgroup(const std::string& path, int pid) {
  int fd = openCgroupProcs(path);
  if (fd < 0) return errno;
  const std::string text = std::to_string(pid);
  int result = 0;
  for (;;) {
    // The pid has to arrive in one write: sending the rest after a short count would name a
    // different process, so that case ends as EIO. Only an interrupted write is repeated.
    ssize_t written = write(fd, text.data(), text.size());
    if (written == static_cast<ssize_t>(text.size())) break;
    if (written < 0 && errno == EINTR) continue;
    result = written < 0 ? errno : EIO;
    break;
  }
  close(fd);
  return result;
}

}  // namespace cordwell::platform
