#include "job_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cordwell {

std::string registryPath(uid_t uid) { return "/tmp/cordwell-launchctl-" + std::to_string(uid); }

int openRegistry(uid_t uid, bool create) {
  const std::string path = registryPath(uid);
  if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

int recordJob(int registryFd, const std::string& label, uint64_t exitTimeOutSeconds) {
  unlinkat(registryFd, label.c_str(), 0);
  int fd = openat(registryFd, label.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  if (fd < 0) return errno;
  const std::string text = std::to_string(exitTimeOutSeconds) + "\n";
  size_t done = 0;
  int result = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && result == 0) result = errno;
  if (result != 0) unlinkat(registryFd, label.c_str(), 0);
  return result;
}

std::optional<uint64_t> recordedExitTimeOut(int registryFd, const std::string& label) {
  int fd = openat(registryFd, label.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  char text[32] = {};
  ssize_t length = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
    length = read(fd, text, sizeof text - 1);
  }
  close(fd);
  if (length <= 0) return std::nullopt;
  uint64_t seconds = 0;
  for (ssize_t i = 0; i < length && text[i] != '\n'; ++i) {
    if (text[i] < '0' || text[i] > '9' || seconds > UINT64_MAX / 10 - 9) return std::nullopt;
    seconds = seconds * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return seconds;
}

void forgetJob(int registryFd, const std::string& label) {
  unlinkat(registryFd, label.c_str(), 0);
}

void removeRegistryIfEmpty(uid_t uid) { rmdir(registryPath(uid).c_str()); }

}  // namespace cordwell
