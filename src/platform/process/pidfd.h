#pragma once
// A pidfd pins one process instance: it keeps naming that instance even after its pid
// number has been handed to another process.
#include <cstdint>

namespace cordwell::platform {

// Owns one pidfd (close-on-exec); -1 when none is held. Move-only.
struct PidFd {
  int fd = -1;

  PidFd() = default;
  explicit PidFd(int descriptor) : fd(descriptor) {}
  PidFd(PidFd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  PidFd& operator=(PidFd&& other) noexcept;
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  ~PidFd();

  explicit operator bool() const { return fd >= 0; }
};

// pidfd_open(pid). Holds no descriptor, with errno set, when it fails (ESRCH: no such
// process, also when the number is now a thread id within another process). May be a
// duplicate of a pidfd kept from an earlier call for the same process while it runs
// (a small cache for repeated reads; the coalition sample keeps its own, see pidfd.cpp).
PidFd openPidFd(int pid);
// The same without keeping a copy for later calls: for a caller that keeps the pidfd
// itself.
PidFd openFreshPidFd(int pid);

// True once the process has exited: a zombie, or already reaped.
bool pidFdExited(const PidFd& process);

// True while the process has not exited; a permission refusal still counts as there.
bool pidFdAlive(const PidFd& process);

// What the kernel reports for the process in one call (PIDFD_GET_INFO).
struct PidFdInfo {
  uint32_t pid = 0;
  uint32_t ruid = 0;
  uint32_t rgid = 0;
  uint32_t euid = 0;
  uint32_t egid = 0;
  uint64_t cgroupId = 0;  // 0 when the kernel gave none
};

// False with errno set: ESRCH when the process is gone, ENOTTY or EINVAL when the kernel
// has no PIDFD_GET_INFO.
bool pidFdInfo(const PidFd& process, PidFdInfo& out);

// The instance's version word: the low 32 bits of the pidfd's inode, when pidfds live on
// pidfs (unique per process since boot). False on older kernels, where every pidfd shares
// one inode.
bool pidFdVersion(const PidFd& process, uint32_t& out);

// pidfd_send_signal; 0, or -1 with errno set.
int pidFdSignal(const PidFd& process, int signal);

}  // namespace cordwell::platform
