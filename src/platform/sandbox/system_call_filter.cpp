/*
 * Builds a seccomp program that lets system calls through by default and refuses a short list, and
 * installs such a program on the calling process. Building uses libseccomp, which allocates
 * memory, so it belongs before a fork; installing makes only plain system calls on the finished
 * array. The two halves share nothing but that vector, and building reports failure by returning
 * it empty.
 */
#include "platform/sandbox/system_call_filter.h"

#include <errno.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cordwell::platform {
namespace {

// The program libseccomp wrote into `fd`, read back from its start.
std::vector<sock_filter> readProgram(int fd) {
  off_t size = lseek(fd, 0, SEEK_END);
  // A sock_filter is 8 bytes: a file of 80 bytes gives 10 instructions, one of 84 is rejected.
  if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) return {};
  std::vector<sock_filter> program(static_cast<size_t>(size) / sizeof(sock_filter));
  char* into = reinterpret_cast<char*>(program.data());
  off_t at = 0;
  while (at < size) {
    ssize_t n = pread(fd, into + at, static_cast<size_t>(size - at), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    at += n;
  }
  return program;
}

bool addRules(scmp_filter_ctx filter) {
  const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  for (int call : {SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key),
                   SCMP_SYS(perf_event_open), SCMP_SYS(userfaultfd)}) {
    if (seccomp_rule_add(filter, refuse, call, 0) != 0) return false;
  }
  // The request is an int: the upper half of the register is not looked at by the kernel.
  for (unsigned long request : {static_cast<unsigned long>(TIOCSTI),
                                static_cast<unsigned long>(TIOCLINUX)}) {
    // With the mask, a request of 0x100005412 is compared as 0x5412 and refused like TIOCSTI
    // itself.
    if (seccomp_rule_add(filter, refuse, SCMP_SYS(ioctl), 1,
                         SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, request)) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<sock_filter> browserSystemCallFilter() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return {};
  std::vector<sock_filter> program;
  int fd = memfd_create("system-call-filter", MFD_CLOEXEC);
  if (fd >= 0 && addRules(filter) && seccomp_export_bpf(filter, fd) == 0) {
    program = readProgram(fd);
  }
  if (fd >= 0) close(fd);
  seccomp_release(filter);
  return program;
}

int confineSystemCalls(const std::vector<sock_filter>& program) {
  // Refused where the kernel has no keyrings; then there is none to share either.
  syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr);
  // Without this flag the kernel refuses a filter from a process lacking CAP_SYS_ADMIN, so it must
  // come first.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  struct sock_fprog filter {};
  // An empty program gives length 0, which the kernel refuses with EINVAL.
  filter.len = static_cast<unsigned short>(program.size());
  filter.filter = const_cast<sock_filter*>(program.data());
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0 ? 0 : errno;
}

}  // namespace cordwell::platform
