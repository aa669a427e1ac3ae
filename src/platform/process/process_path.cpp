#include "platform/process/process_path.h"

#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include "platform/process/process_files.h"
#include "platform/process/read_process_token.h"

namespace cordwell::platform {
namespace {

// A process whose main thread has exited shows no executable for it; any of its other
// threads still shows the process's one.
ssize_t readExecutableLink(int pid, char* buffer, size_t size) {
  ssize_t length = readlink(procPath(pid, "exe").c_str(), buffer, size);
  if (length >= 0 || errno != ENOENT) return length;
  int error = errno;
  DIR* tasks = opendir(procPath(pid, "task").c_str());
  if (tasks == nullptr) {
    errno = error;
    return -1;
  }
  while (struct dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string link = procPath(pid, "task/") + entry->d_name + "/exe";
    length = readlink(link.c_str(), buffer, size);
    if (length >= 0) break;
  }
  closedir(tasks);
  if (length < 0) errno = error;
  return length;
}

// Whether the pinned process, still there after the path was read, is the instance the
// token names. Its version word alone tells on pidfs; elsewhere the whole token is read.
bool sameInstance(const PidFd& task, const ProcessToken& token) {
  uint32_t version = 0;
  if (pidFdVersion(task, version)) return version == token.pidVersion() && pidFdAlive(task);
  ProcessToken current;
  return readProcessToken(task, token.pid(), current) == 0 && current == token;
}

}  // namespace

bool executablePath(const ProcessToken& token, std::string& out) {
  int pid = token.pid();
  PidFd task = openTask(pid);
  if (!task) {
    errno = ESRCH;
    return false;
  }
  char buffer[4096];
  ssize_t length = readExecutableLink(pid, buffer, sizeof buffer);
  if (length < 0) {
    int error = errno;
    errno = sameInstance(task, token) ? error : ESRCH;
    return false;
  }
  if (static_cast<size_t>(length) >= sizeof buffer) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::string path(buffer, static_cast<size_t>(length));
  if (!sameInstance(task, token)) {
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
