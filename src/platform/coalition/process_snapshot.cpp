#include "platform/coalition/process_snapshot.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/cgroup/cgroup_mount.h"
#include "platform/process/kept_process.h"
#include "platform/process/pidfd.h"
#include "platform/process/process_files.h"
#include "platform/process/process_info.h"
#include "platform/process/proved_executable.h"
#include "platform/process/read_process_token.h"

namespace cordwell::platform {
namespace {

// Not the pidfd cache of process/pidfd.cpp, which keeps a bare pidfd per pid for any
// reader and hands out duplicates, 64 at most: this one keeps a whole KeptProcess (pidfd,
// /proc files, start time, proofs) for the sample alone, which owns it, as many as the
// descriptor limit allows, and an entry dropped stays open until its batch's final wait.
// Its pidfds come from openFreshPidFd, so no process is held in both.
struct KeptProcesses {
  std::mutex mutex;
  std::unordered_map<int, KeptProcess> byPid;
};

// Processes kept between samples, four descriptors each: as many as the descriptor
// limit leaves room for beside the rest of the program, up to the browser's task limit.
// The soft limit is raised towards the hard one for them once, at the first sample (the
// program waits on descriptors with poll alone, so a high limit costs it nothing). Past
// the bound, entries are dropped and read afresh: correct, only dearer.
constexpr size_t kDescriptorsPerProcess = 4;
constexpr size_t kDescriptorsForTheRest = 512;
constexpr size_t kKeptAtLeast = 64;
constexpr size_t kKeptAtMost = 8192;

size_t keptLimit() {
  static const size_t limit = [] {
    struct rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return kKeptAtLeast;
    const rlim_t wanted = kKeptAtMost * kDescriptorsPerProcess + kDescriptorsForTheRest;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
      struct rlimit raised = files;
      raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(files.rlim_max, wanted);
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    if (files.rlim_cur == RLIM_INFINITY) return kKeptAtMost;
    if (files.rlim_cur <= kDescriptorsForTheRest + kKeptAtLeast * kDescriptorsPerProcess) {
      return kKeptAtLeast;
    }
    return std::min(kKeptAtMost, static_cast<size_t>((files.rlim_cur - kDescriptorsForTheRest) /
                                                     kDescriptorsPerProcess));
  }();
  return limit;
}

KeptProcesses& keptProcesses() {
  static KeptProcesses* kept = new KeptProcesses;  // never destroyed: used until the very end
  return *kept;
}

bool sameCredentials(const PidFdInfo& a, const PidFdInfo& b) {
  return a.pid == b.pid && a.ruid == b.ruid && a.rgid == b.rgid && a.euid == b.euid &&
         a.egid == b.egid;
}

// Opens `path` into `file` unless it is open already; false when it cannot be opened.
bool keep(const std::string& path, int flags, KeptFile& file) {
  if (file.fd >= 0) return true;
  int fd = open(path.c_str(), flags | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) return false;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  file = KeptFile{fd, st.st_dev, st.st_ino};
  return true;
}

// The path to report for the process's executable: kept from its proof while the exe
// link still leads to the same file (no exec since), else read and proved afresh (see
// process/proved_executable.h). False for a missing link (the main thread has exited), a
// file that is not the proved one, or any other doubt, which the full read sorts out.
bool provedExecutable(int pid, KeptProcess& entry, std::string& out) {
  if (!keep(procPath(pid, ""), O_PATH | O_DIRECTORY, entry.directory)) return false;
  ExecutableFile file;
  if (!executableFileAt(entry.directory.fd, file)) return false;
  if (entry.executableKnown && file == entry.executable) {
    out = entry.imagePath;
    return true;
  }
  entry.executableKnown = false;
  char buffer[4096];
  ssize_t length = readlinkat(entry.directory.fd, "exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return false;
  std::string link(buffer, static_cast<size_t>(length));
  // An exec between the two looks would pair the link with another file.
  ExecutableFile again;
  if (link.find('\0') != std::string::npos || !executableFileAt(entry.directory.fd, again) ||
      !(again == file)) {
    return false;
  }
  bool pinned = false;
  if (!provedExecutablePath(entry.directory.fd, link, file, out, &pinned)) return false;
  if (pinned) {
    entry.executableKnown = true;
    entry.executable = file;
    entry.imagePath = out;
  }
  return true;
}

// /proc/<pid>/<leaf> through the kept descriptor, opened at the first read. No check
// that it is still ours before the read: this program closes no descriptor it did not
// open. Empty when the file cannot be read (a kernel without audit has none).
std::string readKept(int pid, const char* leaf, KeptFile& file) {
  if (!keep(procPath(pid, leaf), O_RDONLY, file)) return "";
  char buffer[64];
  for (;;) {
    ssize_t n = pread(file.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
}

SnapshotResult failure() { return errno == ESRCH ? SnapshotResult::gone : SnapshotResult::unsettled; }

// Moves a kept entry out of the map into `retired`, where its descriptors stay open
// until the batch that dropped it has made its final wait on them.
void retire(KeptProcesses& kept, std::unordered_map<int, KeptProcess>::iterator entry,
            std::vector<KeptProcess>& retired) {
  retired.push_back(std::move(entry->second));
  kept.byPid.erase(entry);
}

// The kept entry of `pid` whose process is still the pid's (its pidfd still answers), or
// a new one; nullptr with errno set when the pid names no process.
KeptProcess* keptFor(KeptProcesses& kept, int pid, PidFdInfo& first, std::vector<KeptProcess>& retired) {
  auto found = kept.byPid.find(pid);
  if (found != kept.byPid.end()) {
    if (pidFdInfo(found->second.process, first)) return &found->second;
    retire(kept, found, retired);  // reaped: the pid may name another process now
  }
  KeptProcess fresh;
  fresh.process = openFreshPidFd(pid);
  if (!fresh.process || !pidFdInfo(fresh.process, first)) return nullptr;
  if (first.cgroupId == 0 || !pidFdVersion(fresh.process, fresh.version)) {
    errno = ENOTSUP;
    return nullptr;
  }
  while (kept.byPid.size() >= keptLimit()) retire(kept, kept.byPid.begin(), retired);
  return &kept.byPid.emplace(pid, std::move(fresh)).first->second;
}

constexpr uint32_t kUnsetLoginUid = 0xFFFFFFFFu;

// The reads of a process read whole before, in its kept entry: what can change for one
// instance is only its executable (an exec: the exe link leads to another file, which is
// proved afresh), its credentials and cgroup (the kernel's report), and its audit files
// while they still may change. Its start time and version word are its own for good.
// False when it must be read whole again: it no longer reads through its kept entry (it
// exited, or it cannot be proved as it is).
bool readKeptQuickly(KeptProcess& entry, int pid, const CgroupMount& mount, ProcessSnapshot& out,
                     int& exitFd) {
  if (!entry.auditKnown || !entry.startKnown || !entry.executableKnown) return false;
  // After an exec everything is read again: a new program may come with new privileges.
  ExecutableFile file;
  if (!executableFileAt(entry.directory.fd, file) || !(file == entry.executable)) return false;
  PidFdInfo info;
  if (!pidFdInfo(entry.process, info) || info.cgroupId == 0) return false;
  ProcessToken token = processTokenFrom(info, entry.version, entry.loginuidText, entry.sessionidText);
  // An unset login uid may be set once by the process itself, which gives it a new audit
  // session too; as root it may change both at will.
  if (info.euid == 0) {
    entry.loginuidText = readKept(pid, "loginuid", entry.loginuid);
    entry.sessionidText = readKept(pid, "sessionid", entry.sessionid);
  } else if (token.auditUid() == kUnsetLoginUid) {
    std::string loginuid = readKept(pid, "loginuid", entry.loginuid);
    if (loginuid != entry.loginuidText) {
      entry.loginuidText = std::move(loginuid);
      entry.sessionidText = readKept(pid, "sessionid", entry.sessionid);
    }
  }
  ProcessSnapshot snapshot;
  snapshot.token = processTokenFrom(info, entry.version, entry.loginuidText, entry.sessionidText);
  snapshot.imagePath = entry.imagePath;
  snapshot.cgroupId = info.cgroupId;
  snapshot.cgroupDevice = mount.device;
  startSinceEpoch(entry.startTicks, snapshot.startSeconds, snapshot.startMicroseconds);
  exitFd = entry.process.fd;
  out = std::move(snapshot);
  return true;
}

// The reads of one process, all but the last check: whether it is still running once
// they are done. `exitFd` is the pidfd to ask that of (-1 when the result needs no
// such check).
// The pidfd pins the instance: the kernel's report and the version word are its own.
// The /proc files are read by pid number, which names that instance as long as it has
// not exited, so they count only because the pidfd shows it still running after them;
// a second report shows whether credentials or cgroup changed meanwhile.
SnapshotResult readUnconfirmed(KeptProcesses& kept, const CgroupMount& mount, int pid,
                               ProcessSnapshot& out, int& exitFd,
                               std::vector<KeptProcess>& retired) {
  exitFd = -1;
  if (auto found = kept.byPid.find(pid);
      found != kept.byPid.end() && readKeptQuickly(found->second, pid, mount, out, exitFd)) {
    return SnapshotResult::read;
  }
  PidFdInfo first;
  KeptProcess* entry = keptFor(kept, pid, first, retired);
  if (entry == nullptr) return failure();
  if (first.cgroupId == 0) return SnapshotResult::unsettled;

  ProcessSnapshot snapshot;
  snapshot.cgroupId = first.cgroupId;
  snapshot.cgroupDevice = mount.device;
  uint64_t startTicks = entry->startTicks;
  if (!entry->startKnown) {
    uint32_t status = 0;
    if (!processStat(pid, status, startTicks)) return failure();
    // Exited (a zombie) is what the pidfd tells; a live process whose main thread has
    // ended is left to the full reads.
    if (status == statusZombie) {
      return pidFdExited(entry->process) ? SnapshotResult::gone : SnapshotResult::unsettled;
    }
  }
  // Without audit support in the kernel both are missing, and read as unset.
  std::string loginuid = readKept(pid, "loginuid", entry->loginuid);
  std::string sessionid = readKept(pid, "sessionid", entry->sessionid);
  snapshot.token = processTokenFrom(first, entry->version, loginuid, sessionid);
  if (!provedExecutable(pid, *entry, snapshot.imagePath)) {
    // An exited process shows no executable any more.
    return pidFdExited(entry->process) ? SnapshotResult::gone : SnapshotResult::unsettled;
  }

  PidFdInfo last;
  if (!pidFdInfo(entry->process, last)) return failure();
  // The report just made shows the process not yet reaped, so its pid named it
  // throughout: the start time read by pid is its own even if it turns out to have exited.
  entry->startTicks = startTicks;
  entry->startKnown = true;
  startSinceEpoch(startTicks, snapshot.startSeconds, snapshot.startMicroseconds);
  SnapshotResult result = SnapshotResult::read;
  if (last.cgroupId != first.cgroupId) {
    result = SnapshotResult::moved;
  } else if (!sameCredentials(first, last)) {
    result = SnapshotResult::recredentialed;
  }
  if (result == SnapshotResult::read) {
    entry->loginuidText = std::move(loginuid);
    entry->sessionidText = std::move(sessionid);
    entry->auditKnown = true;
  }
  exitFd = entry->process.fd;
  out = std::move(snapshot);
  return result;
}

// Processes read between two waits: the entries a batch retires keep their descriptors
// open only until its wait, so this bounds how many are open beyond the kept ones.
size_t batchLimit() { return keptLimit() / 2; }

}  // namespace

void readProcessSnapshots(const std::vector<int>& pids, std::vector<SnapshotRead>& out) {
  out.assign(pids.size(), SnapshotRead{});
  auto mount = cgroup2Mount();
  if (!mount) {
    for (SnapshotRead& read : out) read.result = SnapshotResult::unsettled;
    return;
  }
  KeptProcesses& kept = keptProcesses();
  std::lock_guard<std::mutex> lock(kept.mutex);
  for (size_t begin = 0; begin < pids.size(); begin += batchLimit()) {
    const size_t end = std::min(pids.size(), begin + batchLimit());
    std::vector<KeptProcess> retired;
    std::vector<struct pollfd> waits;
    std::vector<size_t> waiting;
    for (size_t i = begin; i < end; ++i) {
      int exitFd = -1;
      out[i].result = readUnconfirmed(kept, *mount, pids[i], out[i].snapshot, exitFd, retired);
      if (exitFd >= 0) {
        waits.push_back({exitFd, POLLIN, 0});
        waiting.push_back(i);
      }
    }
    if (waits.empty()) continue;
    // One look at every pidfd of the batch, after all of its reads: a process still
    // running now was running while it was read.
    int ready;
    do {
      ready = poll(waits.data(), waits.size(), 0);
    } while (ready < 0 && errno == EINTR);
    for (size_t k = 0; k < waits.size(); ++k) {
      SnapshotResult& result = out[waiting[k]].result;
      if (ready < 0 || (waits[k].revents & POLLNVAL) != 0) {
        result = SnapshotResult::unsettled;
      } else if ((waits[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        result = SnapshotResult::gone;
      }
      if (result == SnapshotResult::gone || result == SnapshotResult::unsettled) {
        out[waiting[k]].snapshot = ProcessSnapshot{};
      }
    }
  }
}

}  // namespace cordwell::platform
