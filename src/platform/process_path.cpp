/*
 * Reads the executable link by pid number, then reads the token again through the pidfd opened
 * beforehand. Only an equal token shows that the path belongs to the instance asked for.
 */
#include "platform/process_path.h"

#include <errno.h>
#include <unistd.h>

#include "platform/process_files.h"
#include "platform/process_token.h"

namespace cordwell::platform {

bool executablePath(const AuditToken& token, std::string& out) {
  int pid = token.pid();
  PidFd task = openTask(pid);
  if (!task) {
    errno = ESRCH;
    return false;
  }
  char buffer[4096];
  ssize_t length = readlink(procPath(pid, "exe").c_str(), buffer, sizeof buffer);
  if (length < 0) return false;
  // readlink cuts a long target silently, so a full buffer counts as too long; 4095 bytes still
  // pass.
  if (static_cast<size_t>(length) >= sizeof buffer) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::string path(buffer, static_cast<size_t>(length));
  AuditToken current;
  if (int error = readAuditToken(task, pid, current); error != 0) {
    errno = error;
    return false;
  }
  if (current != token) {
    errno = ESRCH;
    return false;
  }
  static const std::string deleted = " (deleted)";
  if (path.size() >= deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    errno = ENOENT;
    return false;
  }
  out = path.substr(0, path.find('\0'));
  return true;
}

}  // namespace cordwell::platform
