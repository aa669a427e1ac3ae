#include "platform/process/process_path.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "platform/io/scoped_fd.h"
#include "platform/process/process_files.h"
#include "platform/process/proved_executable.h"
#include "platform/process/read_process_token.h"

namespace cordwell::platform {
namespace {

// The /proc directory whose exe link shows the process's executable: its own, or, when
// its main thread has exited (which then shows none), that of any of its other threads.
// None with errno set.
ScopedFd executableLinkDirectory(int pid) {
  std::string own = procPath(pid, "");
  ScopedFd directory(open(own.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return directory;
  char probe[1];
  if (readlinkat(directory.get(), "exe", probe, sizeof probe) >= 0 || errno != ENOENT) return directory;
  int error = errno;
  directory.reset();
  DIR* tasks = opendir(procPath(pid, "task").c_str());
  if (tasks == nullptr) {
    errno = error;
    return directory;
  }
  ScopedFd found;
  while (struct dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    ScopedFd task(openat(dirfd(tasks), entry->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (task && readlinkat(task.get(), "exe", probe, sizeof probe) >= 0) {
      found = std::move(task);
      break;
    }
  }
  closedir(tasks);
  if (!found) errno = error;
  return found;
}

// The exe link of `directory` and the file it leads to, read so that both belong to one
// executable: the file is looked at before and after the link. -1 with errno set.
ssize_t readExecutableLink(int directory, char* buffer, size_t size, ExecutableFile& file) {
  if (!executableFileAt(directory, file)) return -1;
  ssize_t length = readlinkat(directory, "exe", buffer, size);
  if (length < 0) return -1;
  ExecutableFile again;
  if (!executableFileAt(directory, again)) return -1;
  if (!(again == file)) {
    errno = EAGAIN;  // it ran another program meanwhile
    return -1;
  }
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
  ExecutableFile file;
  ScopedFd directory = executableLinkDirectory(pid);
  ssize_t length = directory ? readExecutableLink(directory.get(), buffer, sizeof buffer, file) : -1;
  if (length < 0) {
    int error = errno;
    directory.reset();
    errno = sameInstance(task, token) ? error : ESRCH;
    return false;
  }
  if (static_cast<size_t>(length) >= sizeof buffer) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::string link(buffer, static_cast<size_t>(length));
  if (!sameInstance(task, token)) {
    errno = ESRCH;
    return false;
  }
  // A deleted executable counts only as the very file proved at that path before.
  return provedExecutablePath(directory.get(), link.substr(0, link.find('\0')), file, out);
}

}  // namespace cordwell::platform
