#include "platform/process/pinned_process.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/process/process_files.h"
#include "platform/process/read_process_token.h"

namespace cordwell::platform {
namespace {

// The text of a kept /proc file, read from its start; empty when it has none to give.
// A read fails with ESRCH once the instance the file was opened for has exited.
bool readKept(int fd, std::string& out) {
  out.clear();
  if (fd < 0) return true;
  char buffer[32];
  for (;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    out.assign(buffer, static_cast<size_t>(n));
    return true;
  }
}

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

PinnedProcess::PinnedProcess(PinnedProcess&& other) noexcept
    : process(std::move(other.process)),
      pid(other.pid),
      version(other.version),
      loginuid(std::exchange(other.loginuid, -1)),
      sessionid(std::exchange(other.sessionid, -1)) {}

PinnedProcess& PinnedProcess::operator=(PinnedProcess&& other) noexcept {
  if (this != &other) {
    closeIfOpen(loginuid);
    closeIfOpen(sessionid);
    process = std::move(other.process);
    pid = other.pid;
    version = other.version;
    loginuid = std::exchange(other.loginuid, -1);
    sessionid = std::exchange(other.sessionid, -1);
  }
  return *this;
}

PinnedProcess::~PinnedProcess() {
  closeIfOpen(loginuid);
  closeIfOpen(sessionid);
}

bool pinProcess(int pid, PinnedProcess& out) {
  PinnedProcess pinned;
  pinned.pid = pid;
  pinned.process = openFreshPidFd(pid);
  if (!pinned.process) return false;
  if (!pidFdVersion(pinned.process, pinned.version)) {
    errno = ENOTSUP;
    return false;
  }
  // Without audit support in the kernel both files are missing, and read as unset.
  pinned.loginuid = open(procPath(pid, "loginuid").c_str(), O_RDONLY | O_CLOEXEC);
  pinned.sessionid = open(procPath(pid, "sessionid").c_str(), O_RDONLY | O_CLOEXEC);
  // Opened by pid: they count only if the pinned process still held it afterwards.
  if (!pidFdAlive(pinned.process)) {
    errno = ESRCH;
    return false;
  }
  out = std::move(pinned);
  return true;
}

int pinnedToken(const PinnedProcess& pinned, ProcessToken& out) {
  ProcessToken token;
  if (int error = pinnedTokenBeforeExitCheck(pinned, token); error != 0) return error;
  // A zombie still answers for its credentials; it is gone all the same.
  if (pidFdExited(pinned.process)) return ESRCH;
  out = token;
  return 0;
}

int pinnedTokenBeforeExitCheck(const PinnedProcess& pinned, ProcessToken& out) {
  PidFdInfo info;
  if (!pidFdInfo(pinned.process, info)) return errno == 0 ? EIO : errno;
  std::string loginuid;
  std::string sessionid;
  if (!readKept(pinned.loginuid, loginuid) || !readKept(pinned.sessionid, sessionid)) {
    return errno == 0 ? EIO : errno;
  }
  out = processTokenFrom(info, pinned.version, loginuid, sessionid);
  return 0;
}

}  // namespace cordwell::platform
