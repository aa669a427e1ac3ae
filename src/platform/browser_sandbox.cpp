#include "platform/browser_sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/cgroup_mount.h"
#include "platform/sandbox_steps.h"

namespace cordwell::platform {
namespace {

// What the namespace child sends back: 0 and the descriptors, or the errno of the step
// that failed.
constexpr int kPassed = 3;  // socket, network namespace, user namespace

struct NamespaceChild {
  int flags;  // the namespaces to make
  bool userNamespace;
  std::string uidMap;  // "<uid> <uid> 1": only the user's own uid
  std::string gidMap;
  int channel;
  SandboxSteps probe;
};

bool writeWhole(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int error = errno;
  close(fd);
  errno = error;
  return written;
}

int bringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  struct ifreq request {};
  memcpy(request.ifr_name, "lo", 3);
  int error = 0;
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    error = errno;
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = errno;
  }
  close(fd);
  return error;
}

// Every step a launch takes after joining the namespaces, by a process that ends.
int probeLaunchSteps(const SandboxSteps& steps) {
  pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    int error = enterSandbox(steps);
    if (error == 0) {
      pid_t init = fork();
      if (init == 0) _exit(startSandboxInit());
      int status = 0;
      if (init < 0 || waitForChild(init, status, 0) < 0) _exit(errno);
      error = WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
    }
    _exit(error);
  }
  int status = 0;
  if (waitForChild(pid, status, 0) < 0) return errno;
  return WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
}

void sendOutcome(int channel, int error, const int* fds, int count) {
  struct msghdr message {};
  struct iovec data {&error, sizeof error};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kPassed)] = {};
  if (error == 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * count);
    memcpy(CMSG_DATA(header), fds, sizeof(int) * count);
  }
  while (sendmsg(channel, &message, 0) < 0 && errno == EINTR) {
  }
}

// Makes the namespaces and holds every capability in them until it ends. A forked child
// is single-threaded, so it may make a user namespace of its own.
int namespaceChild(const NamespaceChild& plan) {
  if (unshare(plan.flags) != 0) return errno;
  if (plan.userNamespace) {
    // The root agent is not dumpable, and neither is this copy of it: its /proc files then
    // belong to root, and the user cannot open its own maps. It is dumpable only for the
    // three writes.
    if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return errno;
    // Without "deny" first, the kernel refuses a gid map from an unprivileged process.
    bool mapped = writeWhole("/proc/self/setgroups", "deny") &&
                  writeWhole("/proc/self/uid_map", plan.uidMap) &&
                  writeWhole("/proc/self/gid_map", plan.gidMap);
    int error = errno;
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return errno;
    if (!mapped) return error;
  }
  if (int error = bringLoopbackUp()) return error;
  int fds[kPassed] = {-1, -1, -1};
  fds[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fds[0] < 0) return errno;
  fds[1] = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (fds[1] < 0) return errno;
  int count = 2;
  if (plan.userNamespace) {
    fds[2] = open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC);
    if (fds[2] < 0) return errno;
    count = 3;
  }
  if (int error = probeLaunchSteps(plan.probe)) return error;
  sendOutcome(plan.channel, 0, fds, count);
  return 0;
}

// 0 and the descriptors, or the child's errno; -1 when nothing usable arrived.
int receiveOutcome(int channel, int (&fds)[kPassed], int& count) {
  int error = -1;
  struct msghdr message {};
  struct iovec data {&error, sizeof error};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kPassed)] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  count = 0;
  for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); n > 0 && header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    int received = static_cast<int>((header->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int i = 0; i < received && count < kPassed; ++i) {
      memcpy(&fds[count++], CMSG_DATA(header) + i * sizeof(int), sizeof(int));
    }
  }
  if (n != static_cast<ssize_t>(sizeof error) || (message.msg_flags & MSG_CTRUNC) != 0) {
    error = -1;
  }
  return error;
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return !path.empty() && lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::vector<std::string> runnerRegistryLocations(uid_t uid) {
  std::string user = std::to_string(uid);
  // The user's runtime directory itself stays visible: it holds the display server's,
  // D-Bus's and the sound server's sockets.
  return {"/run/user/" + user + "/cordwell", "/run/cordwell"};
}

BrowserSandbox sandboxPlan(const std::vector<std::string>& hidden) {
  BrowserSandbox sandbox;
  for (const std::string& directory : hidden) {
    if (isDirectory(directory)) sandbox.hidden.push_back(directory);
  }
  for (const std::string& directory : runnerRegistryLocations(geteuid())) {
    if (isDirectory(directory)) sandbox.hidden.push_back(directory);
  }
  sandbox.readOnly = cgroupMountPoints();
  return sandbox;
}

int makeBrowserNamespaces(BrowserSandbox& sandbox) {
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) return -1;
  bool userNamespace = geteuid() != 0;
  BrowserSandbox probe = sandbox;
  probe.userFd = probe.netFd = -1;  // the child is in the namespaces already
  NamespaceChild plan{CLONE_NEWNET | (userNamespace ? CLONE_NEWUSER : 0), userNamespace,
                      std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1",
                      std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1",
                      channel[1], SandboxSteps(probe)};

  pid_t pid = fork();
  if (pid == 0) {
    int error = namespaceChild(plan);
    if (error != 0) sendOutcome(plan.channel, error, nullptr, 0);
    _exit(0);
  }
  int forkError = errno;
  close(channel[1]);
  if (pid < 0) {
    close(channel[0]);
    errno = forkError;
    return -1;
  }
  int fds[kPassed] = {-1, -1, -1};
  int count = 0;
  int error = receiveOutcome(channel[0], fds, count);
  close(channel[0]);
  int status = 0;
  waitForChild(pid, status, 0);
  if (error != 0 || count != (userNamespace ? 3 : 2)) {
    for (int i = 0; i < count; ++i) close(fds[i]);
    errno = error > 0 ? error : ECHILD;
    return -1;
  }
  sandbox.netFd = fds[1];
  sandbox.userFd = userNamespace ? fds[2] : -1;
  return fds[0];
}

void releaseBrowserNamespaces(BrowserSandbox& sandbox) {
  for (int* fd : {&sandbox.userFd, &sandbox.netFd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace cordwell::platform
