#include "platform/sandbox/sandbox_steps.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/cgroup/cgroup_members.h"
#include "platform/cgroup/fork_into_cgroup.h"
#include "platform/io/scoped_fd.h"
#include "platform/sandbox/browser_sandbox.h"
#include "platform/sandbox/browser_view.h"
#include "platform/sandbox/descriptor_path.h"

namespace cordwell::platform {
namespace {

constexpr unsigned long kHiddenFlags = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
constexpr char kHiddenOptions[] = "size=4k,mode=0500";
// As restrictive as any /proc the kernel accepts a new one beside.
constexpr unsigned long kProcFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;

// Laid out on the stack: nothing is allocated between fork and exec.
struct KeptDescriptors {
  ScopedFd fds[kMaxKeptSockets];
  size_t count = 0;
};

// Opens each kept socket by its path, before anything covers it: -1 for one that is no
// longer a socket (a link, say, which would lead elsewhere).
int openKeptSockets(const SandboxSteps& steps, KeptDescriptors& kept) {
  for (const char* socket : steps.keptSockets) {
    ScopedFd fd(open(socket, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno != ENOENT) return errno;
    struct stat info {};
    if (fd && (fstat(fd.get(), &info) != 0 || !S_ISSOCK(info.st_mode))) fd.reset();
    kept.fds[kept.count++] = std::move(fd);
  }
  return 0;
}

// Covers `directory` with an empty read-only tmpfs, in which the kept sockets of
// directory `index` are bound back at their own paths.
int hide(const SandboxSteps& steps, size_t index, const KeptDescriptors& kept) {
  const char* directory = steps.hidden[index];
  bool keeps = false;
  for (size_t i = 0; i < kept.count; ++i) {
    keeps = keeps || (steps.keptIn[i] == index && kept.fds[i]);
  }
  if (!keeps) {
    return mount("tmpfs", directory, "tmpfs", kHiddenFlags, kHiddenOptions) == 0 ? 0 : errno;
  }
  // Writable until the sockets' mount points are made.
  if (mount("tmpfs", directory, "tmpfs", kHiddenFlags & ~MS_RDONLY, "size=4k,mode=0700") != 0) {
    return errno;
  }
  for (size_t i = 0; i < kept.count; ++i) {
    if (steps.keptIn[i] != index || !kept.fds[i]) continue;
    ScopedFd point(
        open(steps.keptSockets[i], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!point) return errno;
    char source[32];
    descriptorPath(kept.fds[i].get(), source);
    if (mount(source, steps.keptSockets[i], nullptr, MS_BIND, nullptr) != 0) return errno;
  }
  if (chmod(directory, 0500) != 0) return errno;
  return mount(nullptr, directory, nullptr, MS_REMOUNT | kHiddenFlags, nullptr) == 0 ? 0 : errno;
}

}  // namespace

SandboxSteps::SandboxSteps(const BrowserSandbox& sandbox)
    : userFd(sandbox.userFd),
      netFd(sandbox.netFd),
      cgroup(sandbox.cgroup),
      privateIpc(sandbox.privateIpc) {
  for (const std::string& path : sandbox.hidden) hidden.push_back(path.c_str());
  for (const std::string& path : sandbox.keptSockets) {
    const std::string parent = path.substr(0, path.rfind('/'));
    for (size_t i = 0; i < sandbox.hidden.size(); ++i) {
      if (sandbox.hidden[i] != parent) continue;
      keptSockets.push_back(path.c_str());
      keptIn.push_back(i);
      break;
    }
    if (keptSockets.size() == kMaxKeptSockets) break;
  }
}

int enterSandbox(const SandboxSteps& steps) {
  // Before the cgroup namespace is made: its root is the cgroup this process is in.
  if (steps.cgroup.procsFd >= 0) {
    if (int error = joinCgroup(steps.cgroup.procsFd)) return error;
  }
  // The user namespace first: joining it grants the capabilities the other steps need
  // there, and the network namespace belongs to it.
  if (steps.userFd >= 0 && setns(steps.userFd, CLONE_NEWUSER) != 0) return errno;
  if (steps.netFd >= 0 && setns(steps.netFd, CLONE_NEWNET) != 0) return errno;
  int flags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWPID;
  if (steps.privateIpc) flags |= CLONE_NEWIPC | CLONE_NEWUTS;
  if (unshare(flags) != 0) return errno;
  // Nothing mounted here may reach the host's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (steps.view != nullptr) return enterView(*steps.view);
  // Opened in this mount namespace (a bind mount takes its source from here), before any
  // directory is covered.
  KeptDescriptors kept;
  if (int error = openKeptSockets(steps, kept)) return error;
  for (size_t i = 0; i < steps.hidden.size(); ++i) {
    if (int error = hide(steps, i, kept)) return error;
  }
  return 0;
}

int startSandboxInit() {
  if (setsid() < 0) return errno;
  if (mount("proc", "/proc", "proc", kProcFlags, nullptr) != 0) return errno;
  return 0;
}

pid_t forkWithFlags(unsigned long flags) {
  return static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, 0));
}

pid_t waitForChild(pid_t pid, int& status, int options) {
  pid_t result;
  do {
    result = waitpid(pid, &status, options);
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace cordwell::platform
