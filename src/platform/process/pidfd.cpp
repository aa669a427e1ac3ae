#include "platform/process/pidfd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/process/process_files.h"

namespace cordwell::platform {
namespace {

// The first published layout of PIDFD_GET_INFO (Linux 6.13); the kernel accepts any
// size from this one up and fills what it knows.
struct KernelPidFdInfo {
  uint64_t mask;
  uint64_t cgroupid;
  uint32_t pid;
  uint32_t tgid;
  uint32_t ppid;
  uint32_t ruid;
  uint32_t rgid;
  uint32_t euid;
  uint32_t egid;
  uint32_t suid;
  uint32_t sgid;
  uint32_t fsuid;
  uint32_t fsgid;
  int32_t exitCode;
};
static_assert(sizeof(KernelPidFdInfo) == 64);

constexpr uint64_t infoPid = 1u << 0;
constexpr uint64_t infoCreds = 1u << 1;
constexpr uint64_t infoCgroupId = 1u << 2;
constexpr unsigned long getInfoRequest = _IOWR(0xFF, 11, KernelPidFdInfo);
constexpr long pidfsMagic = 0x50494446;

// Opening a pidfd makes a new file each time, which costs more than every other step of a
// process read together. The processes sampled over and over keep one pidfd each here;
// a caller gets a duplicate of it. A remembered pidfd is handed out only while its
// process has not exited: a process that is still there holds its pid, so the pidfd names
// exactly the instance a fresh pidfd_open would.
// This cache serves any reader of a process (openPidFd): a bare pidfd per pid, handed
// out as duplicates, 64 at most and emptied when full. The coalition sample keeps a
// record of its own per process (coalition/process_snapshot.cpp): the pidfd together with
// the /proc files and proofs, held by the sample alone and never duplicated, as many as
// the descriptor limit allows. It opens its pidfds with openFreshPidFd, so no process is
// held in both.
struct RememberedPidFd {
  int fd = -1;
  uint64_t inode = 0;  // to notice a descriptor that someone else closed and reused
};

struct PidFdCache {
  std::mutex mutex;
  std::unordered_map<int, RememberedPidFd> byPid;
};

// Enough for a browser's processes; small beside the descriptors the rest of the program needs.
constexpr size_t cacheLimit = 64;

PidFdCache& pidFdCache() {
  static PidFdCache* cache = new PidFdCache;  // never destroyed: used until the very end
  return *cache;
}

uint64_t inodeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Closes a remembered pidfd, unless its number has come to hold another file (someone
// closed ours): that descriptor is not ours to close.
void release(const RememberedPidFd& remembered) {
  if (inodeOf(remembered.fd) == remembered.inode) close(remembered.fd);
}

bool exited(int fd) {
  struct pollfd poller = {fd, POLLIN, 0};
  for (;;) {
    int ready = poll(&poller, 1, 0);
    if (ready >= 0) return ready > 0 && (poller.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (errno != EINTR) return false;
  }
}

// A duplicate of the remembered pidfd of `pid`, or -1.
int rememberedPidFd(int pid) {
  PidFdCache& cache = pidFdCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto found = cache.byPid.find(pid);
  if (found == cache.byPid.end()) return -1;
  RememberedPidFd remembered = found->second;
  if (!exited(remembered.fd)) {
    int copy = fcntl(remembered.fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0 && inodeOf(copy) == remembered.inode) return copy;
    if (copy >= 0) close(copy);
  }
  release(remembered);
  cache.byPid.erase(found);
  return -1;
}

void remember(int pid, int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  PidFdCache& cache = pidFdCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.byPid.size() >= cacheLimit) {
    for (auto entry = cache.byPid.begin(); entry != cache.byPid.end();) {
      if (exited(entry->second.fd)) {
        release(entry->second);
        entry = cache.byPid.erase(entry);
      } else {
        ++entry;
      }
    }
    if (cache.byPid.size() >= cacheLimit) {
      for (auto& entry : cache.byPid) release(entry.second);
      cache.byPid.clear();
    }
  }
  auto [entry, inserted] = cache.byPid.try_emplace(pid, RememberedPidFd{copy, inodeOf(copy)});
  if (!inserted) {
    release(entry->second);
    entry->second = RememberedPidFd{copy, inodeOf(copy)};
  }
}

// The thread group (process) that the thread with this id belongs to, from
// /proc/<id>/status, which exists for every thread id though /proc lists only processes.
// False with errno set: ESRCH when no thread has the id.
bool threadGroupOf(int id, uint64_t& group) {
  std::string status;
  if (!readProcFile(id, "status", status)) return false;
  size_t at = status.find("\nTgid:");
  if (at == std::string::npos) {
    errno = EIO;
    return false;
  }
  size_t digits = status.find_first_not_of(" \t", at + 6);
  if (digits == std::string::npos || !parseUnsigned(status.substr(digits, 24), group)) {
    errno = EIO;
    return false;
  }
  return true;
}

bool pidfdsOnPidfs(int fd) {
  static const bool onPidfs = [fd] {
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == pidfsMagic;
  }();
  return onPidfs;
}

}  // namespace

PidFd& PidFd::operator=(PidFd&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) close(fd);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

PidFd::~PidFd() {
  if (fd >= 0) close(fd);
}

PidFd openPidFd(int pid) {
  if (pid <= 0) {
    errno = ESRCH;
    return PidFd{};
  }
  if (int copy = rememberedPidFd(pid); copy >= 0) return PidFd{copy};
  PidFd fresh = openFreshPidFd(pid);
  if (fresh) remember(pid, fresh.fd);
  return fresh;
}

PidFd openFreshPidFd(int pid) {
  if (pid <= 0) {
    errno = ESRCH;
    return PidFd{};
  }
  // A number that a thread took over is refused, and then asked about once more if
  // it has become a process's again in between.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // pidfds are always close-on-exec.
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) return PidFd{static_cast<int>(fd)};
    int refusal = errno;
    if (refusal != EINVAL && refusal != ENOENT) return PidFd{};
    // A thread that does not lead its thread group is refused: with EINVAL, or ENOENT
    // on newer kernels. Pids and thread ids share one number space: when /proc shows
    // that the thread belongs to another group, no process has this pid.
    uint64_t group = 0;
    if (!threadGroupOf(pid, group)) {
      errno = errno == ESRCH ? ESRCH : refusal;
      return PidFd{};
    }
    if (group != static_cast<uint64_t>(pid)) {
      errno = ESRCH;
      return PidFd{};
    }
  }
  errno = EAGAIN;
  return PidFd{};
}

bool pidFdExited(const PidFd& process) { return exited(process.fd); }

bool pidFdAlive(const PidFd& process) {
  if (pidFdSignal(process, 0) != 0 && errno != EPERM) return false;
  return !pidFdExited(process);
}

bool pidFdInfo(const PidFd& process, PidFdInfo& out) {
  KernelPidFdInfo info{};
  info.mask = infoPid | infoCreds | infoCgroupId;
  if (ioctl(process.fd, getInfoRequest, &info) != 0) return false;
  if ((info.mask & (infoPid | infoCreds)) != (infoPid | infoCreds)) {
    errno = EINVAL;
    return false;
  }
  out.pid = info.pid;
  out.ruid = info.ruid;
  out.rgid = info.rgid;
  out.euid = info.euid;
  out.egid = info.egid;
  out.cgroupId = (info.mask & infoCgroupId) ? info.cgroupid : 0;
  return true;
}

bool pidFdVersion(const PidFd& process, uint32_t& out) {
  if (!pidfdsOnPidfs(process.fd)) return false;
  struct stat st {};
  if (fstat(process.fd, &st) != 0) return false;
  out = static_cast<uint32_t>(st.st_ino & 0xFFFFFFFFu);
  return true;
}

int pidFdSignal(const PidFd& process, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, process.fd, signal, nullptr, 0));
}

}  // namespace cordwell::platform
