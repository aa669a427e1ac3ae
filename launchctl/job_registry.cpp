#include "job_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/io/user_runtime_directory.h"

namespace cordwell {

namespace {

constexpr const char* kSharedRegistries = "/run/cordwell";
// The second line of the entry of a job that runs in a unit of the user's service manager.
constexpr const char* kInUnit = "unit ";

// A directory opened without following a symbolic link, kept only when `owner` owns it
// and it has none of the `forbidden` mode bits; else -1 with errno set.
int openCheckedDirectory(int at, const std::string& name, uid_t owner, mode_t forbidden) {
  int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner ||
      (st.st_mode & forbidden) != 0) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// The directory that holds the registry, which only the user or root can write: the
// user's runtime directory when it is the user's own, else root's shared one, where the
// entry is named by the uid. Sets `name` to the registry's name inside it.
int openRegistryParent(uid_t uid, bool create, std::string& name) {
  int runtime = openCheckedDirectory(AT_FDCWD, platform::userRuntimeDirectory(uid), uid, 022);
  if (runtime >= 0) {
    name = "cordwell";
    return runtime;
  }
  // Root makes the shared directory itself; for any other user the delegation step has.
  if (create && geteuid() == 0) mkdir(kSharedRegistries, 0755);
  name = std::to_string(uid);
  return openCheckedDirectory(AT_FDCWD, kSharedRegistries, 0, 022);
}

}  // namespace

int openRegistry(uid_t uid, bool create) {
  std::string name;
  int parent = openRegistryParent(uid, create, name);
  if (parent < 0) return -1;
  if (create) mkdirat(parent, name.c_str(), 0700);  // may exist, or be the delegation's to make
  int fd = openCheckedDirectory(parent, name, geteuid(), 077);
  int error = errno;
  close(parent);
  errno = error;
  return fd;
}

int recordJob(int registryFd, const std::string& label, const RecordedJob& job) {
  unlinkat(registryFd, label.c_str(), 0);
  int fd = openat(registryFd, label.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  if (fd < 0) return errno;
  const std::string text =
      std::to_string(job.exitTimeOutSeconds) + "\n" +
      (job.unitCgroup.empty() ? "" : kInUnit + job.unitCgroup + "\n");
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

std::optional<RecordedJob> recordedJob(int registryFd, const std::string& label) {
  int fd = openat(registryFd, label.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  char text[4200] = {};
  ssize_t length = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
    length = read(fd, text, sizeof text - 1);
  }
  close(fd);
  if (length <= 0) return std::nullopt;
  RecordedJob job;
  job.exitTimeOutSeconds = 0;
  ssize_t i = 0;
  for (; i < length && text[i] != '\n'; ++i) {
    if (text[i] < '0' || text[i] > '9' || job.exitTimeOutSeconds > UINT64_MAX / 10 - 9) {
      return std::nullopt;
    }
    job.exitTimeOutSeconds = job.exitTimeOutSeconds * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (i < length) ++i;
  const std::string rest(text + i, static_cast<size_t>(length - i));
  const std::string prefix = kInUnit;
  if (rest.size() > prefix.size() + 2 && rest.compare(0, prefix.size(), prefix) == 0 &&
      rest[prefix.size()] == '/' && rest.back() == '\n' &&
      rest.find('\n') == rest.size() - 1) {
    job.unitCgroup = rest.substr(prefix.size(), rest.size() - prefix.size() - 1);
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  return job;
}

void forgetJob(int registryFd, const std::string& label) {
  unlinkat(registryFd, label.c_str(), 0);
}

}  // namespace cordwell
