#include "platform/process_snapshot.h"

#include <errno.h>
#include <unistd.h>

#include "platform/cgroup_mount.h"
#include "platform/pidfd.h"
#include "platform/process_files.h"
#include "platform/process_info.h"
#include "platform/process_token.h"

namespace cordwell::platform {
namespace {

bool sameCredentials(const PidFdInfo& a, const PidFdInfo& b) {
  return a.pid == b.pid && a.ruid == b.ruid && a.rgid == b.rgid && a.euid == b.euid &&
         a.egid == b.egid;
}

// The target of /proc/<pid>/exe; false for a missing link (the main thread has exited),
// a deleted file or any other doubt, which the full read sorts out.
bool plainExecutable(int pid, std::string& out) {
  char buffer[4096];
  ssize_t length = readlink(procPath(pid, "exe").c_str(), buffer, sizeof buffer);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return false;
  std::string path(buffer, static_cast<size_t>(length));
  static const std::string deleted = " (deleted)";
  if (path.find('\0') != std::string::npos ||
      (path.size() >= deleted.size() &&
       path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)) {
    return false;
  }
  out = std::move(path);
  return true;
}

SnapshotResult failure() { return errno == ESRCH ? SnapshotResult::gone : SnapshotResult::unsettled; }

}  // namespace

// The pidfd pins the instance: the kernel's report and the version word are its own.
// The /proc files are read by pid number, which names that instance as long as it has
// not exited, so they count only because the pidfd shows it still running after them;
// a second report shows whether credentials or cgroup changed meanwhile.
SnapshotResult readProcessSnapshot(int pid, ProcessSnapshot& out) {
  auto mount = cgroup2Mount();
  if (!mount) return SnapshotResult::unsettled;
  PidFd process = openPidFd(pid);
  if (!process) return failure();
  PidFdInfo first;
  if (!pidFdInfo(process, first)) return failure();
  uint32_t version = 0;
  if (first.cgroupId == 0 || !pidFdVersion(process, version)) return SnapshotResult::unsettled;

  ProcessSnapshot snapshot;
  snapshot.cgroupId = first.cgroupId;
  snapshot.cgroupDevice = mount->device;
  std::string loginuid, sessionid;
  uint64_t startTicks = 0;
  if (!processStat(pid, snapshot.status, startTicks)) return failure();
  // Without audit support in the kernel both are missing, and read as unset.
  if (!readProcFile(pid, "loginuid", loginuid)) loginuid.clear();
  if (!readProcFile(pid, "sessionid", sessionid)) sessionid.clear();
  snapshot.token = auditTokenFrom(first, version, loginuid, sessionid);
  if (!plainExecutable(pid, snapshot.imagePath)) {
    // An exited process shows no executable any more.
    return pidFdExited(process) ? SnapshotResult::gone : SnapshotResult::unsettled;
  }

  PidFdInfo last;
  if (!pidFdInfo(process, last)) return failure();
  if (pidFdExited(process)) return SnapshotResult::gone;
  startSinceEpoch(startTicks, snapshot.startSeconds, snapshot.startMicroseconds);
  SnapshotResult result = SnapshotResult::read;
  if (last.cgroupId != first.cgroupId) {
    result = SnapshotResult::moved;
  } else if (!sameCredentials(first, last)) {
    result = SnapshotResult::recredentialed;
  }
  out = std::move(snapshot);
  return result;
}

}  // namespace cordwell::platform
