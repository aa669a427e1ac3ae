#pragma once
// What a process sample keeps of one process instance until the next: its pidfd, its
// /proc directory and audit files open, and its start time, which never changes. A
// descriptor of /proc/<pid>/... stays bound to the instance it was opened for (reads
// fail with ESRCH once that has been reaped), so a pid handed to another process never
// makes a kept file read the newcomer.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/process/pidfd.h"
#include "platform/process/proved_executable.h"

namespace cordwell::platform {

struct KeptFile {
  int fd = -1;
  dev_t device = 0;  // to notice a descriptor that someone else closed and reused
  ino_t inode = 0;
};

// Owns its descriptors. Move-only: a move hands them over and leaves the source empty,
// so each is closed exactly once, by its last holder.
struct KeptProcess {
  PidFd process;
  uint32_t version = 0;
  KeptFile directory;  // /proc/<pid>, for the executable's link
  KeptFile loginuid;
  KeptFile sessionid;
  bool startKnown = false;
  uint64_t startTicks = 0;
  // The executable file proved for the instance and the path reported for it; while
  // the exe link still leads to that file (no exec since), the proof stands.
  bool executableKnown = false;
  ExecutableFile executable;
  std::string imagePath;
  // The audit files as last read, once the whole instance was read; they change only
  // through the instance's own single write of an unset login uid, or with a privilege
  // that only a process running as root may hold.
  bool auditKnown = false;
  std::string loginuidText;
  std::string sessionidText;

  KeptProcess() = default;
  KeptProcess(KeptProcess&& other) noexcept;
  KeptProcess& operator=(KeptProcess&& other) noexcept;
  KeptProcess(const KeptProcess&) = delete;
  KeptProcess& operator=(const KeptProcess&) = delete;
  ~KeptProcess();

  // Closes the kept files (not the pidfd), each unless its number has come to hold
  // another file: that descriptor is not ours to close.
  void releaseFiles();
};

}  // namespace cordwell::platform
