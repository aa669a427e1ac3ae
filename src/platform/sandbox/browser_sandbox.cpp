#include "platform/sandbox/browser_sandbox.h"

#include <dirent.h>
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
#include <linux/nsfs.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/cgroup/cgroup_mount.h"
#include "platform/io/path_tree.h"
#include "platform/io/scoped_fd.h"
#include "platform/io/user_account.h"
#include "platform/sandbox/online_link.h"
#include "platform/sandbox/sandbox_steps.h"
#include "platform/sandbox/system_call_filter.h"

namespace cordwell::platform {
namespace {

// What the namespace child sends back: 0 and the descriptors, or the errno of the step
// that failed.
constexpr int kPassed = 3;  // socket, network namespace, user namespace
// The child's answer when it finds itself traced: no refusal of the kernel's, so the
// session does not quietly go on without namespaces.
constexpr int kTracedError = EPROTO;

struct NamespaceChild {
  int flags;  // the namespaces to make
  bool userNamespace;
  std::string uidMap;  // "<uid> <uid> 1": only the user's own uid
  std::string gidMap;
  int channel;
  SandboxSteps probe;
  BrowserView probeView;  // the view of a launch with nothing granted
  std::vector<sock_filter> filter;
};

// What the probe showed the kernel grants, sent back with its outcome.
constexpr int kGrantedView = 1;
constexpr int kGrantedIpc = 2;
constexpr int kGrantedFilter = 4;

// Refusals after which a launch goes on without the step refused (a kernel without the
// feature, a filter or module that forbids it); any other failure fails.
bool refusedByKernel(int error) {
  return error == EPERM || error == EACCES || error == EINVAL || error == ENOSYS ||
         error == ENODEV;
}

// Runs in the forked namespace child, as do bringLoopbackUp and traced: async-signal-safe
// calls only, so they close by hand.
bool writeWhole(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int error = errno;
  close(fd);
  errno = error;
  return written;
}

bool sameNamespace(int a, int b) {
  struct stat first {}, second {};
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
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

// The exit status of a probe whose every step passed but the system-call filter.
constexpr int kFilterRefused = 250;

// Every step a launch takes after joining the namespaces, by a process that ends; the
// system-call filter last, whose refusal only clears `filtered`.
int probeLaunchSteps(SandboxSteps& steps, const std::vector<sock_filter>& filter, bool& filtered) {
  pid_t pid = forkToward(steps.cgroup);
  if (pid < 0) return errno;
  if (pid == 0) {
    int error = enterSandbox(steps);
    if (error == 0) {
      pid_t init = fork();
      if (init == 0) {
        if (int initError = startSandboxInit()) _exit(initError);
        _exit(filter.empty() || confineSystemCalls(filter) != 0 ? kFilterRefused : 0);
      }
      int status = 0;
      if (init < 0 || waitForChild(init, status, 0) < 0) _exit(errno);
      error = WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
    }
    _exit(error);
  }
  int status = 0;
  if (waitForChild(pid, status, 0) < 0) return errno;
  int error = WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
  filtered = error == 0;
  return error == kFilterRefused ? 0 : error;
}

void sendOutcome(int channel, int error, const int* fds, int count, int granted = 0) {
  struct msghdr message {};
  int outcome[2] = {error, granted};
  struct iovec data {outcome, sizeof outcome};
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

// Whether a tracer is attached to this process now: from /proc/self/status, with only
// async-signal-safe calls (this runs in a child of a threaded process).
bool traced() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char text[4096];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return true;
  text[n] = '\0';
  const char* field = strstr(text, "\nTracerPid:");
  if (field == nullptr) return true;
  field += strlen("\nTracerPid:");
  while (*field == ' ' || *field == '\t') ++field;
  return !(field[0] == '0' && field[1] == '\n');
}

// Closes every descriptor but 0 to 2 and the three kept (any may be -1). No allocation:
// it runs in a forked child.
void closeAllBut(int first, int second, int third) {
  int keep[3] = {first, second, third};
  std::sort(keep, keep + 3);
  unsigned from = 3;
  for (int kept : keep) {
    if (kept < static_cast<int>(from)) continue;
    if (kept > static_cast<int>(from)) close_range(from, static_cast<unsigned>(kept) - 1, 0);
    from = static_cast<unsigned>(kept) + 1;
  }
  close_range(from, ~0U, 0);
}

// Makes the namespaces and holds every capability in them until it ends. A forked child
// is single-threaded, so it may make a user namespace of its own.
int namespaceChild(NamespaceChild& plan) {
  if (unshare(plan.flags) != 0) return errno;
  if (plan.userNamespace) {
    // The root agent is not dumpable, and neither is this copy of it: its /proc files then
    // belong to root, and the user cannot open its own maps. It is dumpable only for the
    // three writes, and holds nothing of the agent's then: any process of the user may
    // take a dumpable process's descriptors (pidfd_getfd) or trace it meanwhile.
    closeAllBut(plan.channel, plan.probe.cgroup.procsFd, plan.probe.cgroup.directoryFd);
    if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return errno;
    // Without "deny" first, the kernel refuses a gid map from an unprivileged process.
    bool mapped = writeWhole("/proc/self/setgroups", "deny") &&
                  writeWhole("/proc/self/uid_map", plan.uidMap) &&
                  writeWhole("/proc/self/gid_map", plan.gidMap);
    int error = errno;
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return errno;
    if (!mapped) return error;
    // A tracer that attached in that moment could make this process say anything.
    if (traced()) return kTracedError;
  }
  if (int error = bringLoopbackUp()) return error;
  // Only for the browser's view of the network (online or not): where the kernel makes
  // no such link, the browser counts itself offline and still works.
  addOnlineLink();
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
  // The whole of a launch first; then without the view, then without IPC namespaces,
  // each only where the kernel refused the step before.
  int granted = kGrantedView | kGrantedIpc;
  plan.probe.view = &plan.probeView;
  plan.probe.privateIpc = true;
  bool filtered = false;
  int error = probeLaunchSteps(plan.probe, plan.filter, filtered);
  if (error != 0 && refusedByKernel(error)) {
    granted = kGrantedIpc;
    plan.probe.view = nullptr;
    error = probeLaunchSteps(plan.probe, plan.filter, filtered);
  }
  if (error != 0 && refusedByKernel(error)) {
    granted = 0;
    plan.probe.privateIpc = false;
    error = probeLaunchSteps(plan.probe, plan.filter, filtered);
  }
  if (error != 0) return error;
  if (filtered) granted |= kGrantedFilter;
  sendOutcome(plan.channel, 0, fds, count, granted);
  return 0;
}

// 0 and the descriptors, or the child's errno; -1 when nothing usable arrived. Only a
// message that the kernel shows came from process `child` counts: one that another
// process of the user sent on a copy of the child's end is dropped with what it carried.
int receiveOutcome(int channel, pid_t child, ScopedFd (&fds)[kPassed], int& count, int& granted) {
  for (;;) {
    int outcome[2] = {-1, 0};
    struct msghdr message {};
    struct iovec data {outcome, sizeof outcome};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kPassed) +
                                         CMSG_SPACE(sizeof(struct ucred))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
      n = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    count = 0;
    pid_t sender = 0;
    for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET) continue;
      if (header->cmsg_type == SCM_CREDENTIALS && header->cmsg_len == CMSG_LEN(sizeof(struct ucred))) {
        struct ucred credentials;
        memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
        sender = credentials.pid;
      } else if (header->cmsg_type == SCM_RIGHTS) {
        int received = static_cast<int>((header->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < received; ++i) {
          int fd;
          memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
          ScopedFd passed(fd);  // past the kPassed expected, closed here
          if (count < kPassed) fds[count++] = std::move(passed);
        }
      }
    }
    bool whole = n == static_cast<ssize_t>(sizeof outcome) && (message.msg_flags & MSG_CTRUNC) == 0;
    if (sender == child && whole) {
      granted = outcome[1];
      return outcome[0];
    }
    for (int i = 0; i < count; ++i) fds[i].reset();
    count = 0;
    if (sender == child) return -1;
  }
}

// Whether the descriptors are what the child was to make: the socket lives in the network
// namespace handed over, and that namespace belongs to the user namespace handed over.
bool consistent(const ScopedFd (&fds)[kPassed], bool userNamespace) {
  ScopedFd socketNet(ioctl(fds[0].get(), SIOCGSKNS));
  if (!socketNet || !sameNamespace(socketNet.get(), fds[1].get())) return false;
  if (!userNamespace) return true;
  ScopedFd owner(ioctl(fds[1].get(), NS_GET_USERNS));
  return owner && sameNamespace(owner.get(), fds[2].get());
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return !path.empty() && lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The display server's Wayland sockets directly in `directory`, by name.
std::vector<std::string> waylandSockets(const std::string& directory) {
  std::vector<std::string> sockets;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return sockets;
  while (const dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.rfind("wayland-", 0) != 0 || name.size() <= strlen("wayland-")) continue;
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".lock") == 0) continue;
    struct stat info {};
    std::string path = directory + "/" + name;
    if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) sockets.push_back(path);
  }
  closedir(dir);
  std::sort(sockets.begin(), sockets.end());
  if (sockets.size() > kMaxKeptSockets) sockets.resize(kMaxKeptSockets);
  return sockets;
}

}  // namespace

std::vector<std::string> runnerRegistryLocations(uid_t uid) {
  return {userRuntimeDirectory(uid) + "/cordwell", "/run/cordwell"};
}

BrowserSandbox sandboxPlan(const std::vector<std::string>& hidden, CgroupEntry cgroup,
                           const std::string& runtimeDirectory) {
  BrowserSandbox sandbox;
  sandbox.cgroup = cgroup;
  std::vector<std::string> candidates = hidden;
  for (const std::string& directory : runnerRegistryLocations(geteuid())) {
    candidates.push_back(directory);
  }
  // A runtime directory that is not the user's holds none of the user's services.
  struct stat runtime {};
  bool runtimeHidden = lstat(runtimeDirectory.c_str(), &runtime) == 0 && S_ISDIR(runtime.st_mode) &&
                       runtime.st_uid == geteuid();
  if (runtimeHidden) candidates.push_back(runtimeDirectory);
  for (const std::string& mountPoint : cgroupMountPoints()) candidates.push_back(mountPoint);
  std::vector<std::string> directories;
  for (const std::string& directory : candidates) {
    if (isDirectory(directory)) directories.push_back(directory);
  }
  // What lies inside a directory hidden already is gone from view with it (and could not
  // be mounted over once its parent is covered).
  for (size_t i = 0; i < directories.size(); ++i) {
    bool covered = false;
    for (size_t j = 0; j < directories.size() && !covered; ++j) {
      covered = directories[i] == directories[j] ? j < i : pathWithin(directories[i], directories[j]);
    }
    if (!covered) sandbox.hidden.push_back(directories[i]);
  }
  if (runtimeHidden && std::find(sandbox.hidden.begin(), sandbox.hidden.end(), runtimeDirectory) !=
                           sandbox.hidden.end()) {
    sandbox.keptSockets = waylandSockets(runtimeDirectory);
    sandbox.runtimeDirectory = runtimeDirectory;
  }
  return sandbox;
}

ViewRequest baseViewRequest(const BrowserSandbox& sandbox) {
  ViewRequest request;
  if (std::optional<UserAccount> account = userAccount(geteuid())) request.home = account->home;
  request.hidden = sandbox.hidden;
  request.runtimeDirectory = sandbox.runtimeDirectory;
  request.keptSockets = sandbox.keptSockets;
  return request;
}

int makeBrowserNamespaces(BrowserSandbox& sandbox) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  ScopedFd channel(ends[0]), childChannel(ends[1]);
  int on = 1;
  if (setsockopt(channel.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return -1;
  bool userNamespace = geteuid() != 0;
  BrowserSandbox probe = sandbox;
  probe.userFd = probe.netFd = -1;  // the child is in the namespaces already
  NamespaceChild plan{CLONE_NEWNET | (userNamespace ? CLONE_NEWUSER : 0), userNamespace,
                      std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1",
                      std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1",
                      childChannel.get(), SandboxSteps(probe), viewPlan(baseViewRequest(sandbox)),
                      browserSystemCallFilter()};

  pid_t pid = fork();
  if (pid == 0) {
    int error = namespaceChild(plan);
    if (error != 0) sendOutcome(plan.channel, error, nullptr, 0);
    _exit(0);
  }
  int forkError = errno;
  childChannel.reset();  // then the child's exit ends the channel
  if (pid < 0) {
    errno = forkError;
    return -1;
  }
  ScopedFd fds[kPassed];
  int count = 0;
  int granted = 0;
  int error = receiveOutcome(channel.get(), pid, fds, count, granted);
  channel.reset();
  int status = 0;
  waitForChild(pid, status, 0);
  if (error == 0 && (count != (userNamespace ? 3 : 2) || !consistent(fds, userNamespace))) {
    error = EPROTO;
  }
  if (error != 0) {
    errno = error > 0 ? error : ECHILD;
    return -1;
  }
  // The sandbox, a plain record that is copied, holds its namespaces by number until
  // releaseBrowserNamespaces.
  sandbox.netFd = fds[1].release();
  sandbox.userFd = userNamespace ? fds[2].release() : -1;
  sandbox.viewed = (granted & kGrantedView) != 0;
  sandbox.privateIpc = (granted & kGrantedIpc) != 0;
  if ((granted & kGrantedFilter) != 0) sandbox.filter = std::move(plan.filter);
  return fds[0].release();
}

void releaseBrowserNamespaces(BrowserSandbox& sandbox) {
  for (int* fd : {&sandbox.userFd, &sandbox.netFd}) {
    ScopedFd held(std::exchange(*fd, -1));  // closed here
  }
}

}  // namespace cordwell::platform
