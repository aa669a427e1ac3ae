#include "platform/cgroup/browser_cgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/cgroup/cgroup_kill.h"
#include "platform/cgroup/cgroup_members.h"
#include "platform/cgroup/fork_into_cgroup.h"
#include "platform/cgroup/cgroup_mount.h"
#include "platform/cgroup/cgroup_tree.h"
#include "platform/io/scoped_fd.h"

namespace cordwell::platform {
namespace {

// Tasks, threads included: Chromium with a few dozen tabs runs well under a thousand.
// What counts is that a fork bomb stops here, leaving the agents room to kill it.
constexpr std::string_view kTaskLimit = "8192";
static_assert(kBrowserTaskCap == 8192);
// Chromium makes no cgroups; a browser that does gets a few, not a flood.
constexpr std::string_view kCgroupLimit = "16";
constexpr std::string_view kDepthLimit = "4";

bool writeText(const std::string& path, std::string_view text) {
  ScopedFd file(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!file) return false;
  ssize_t written;
  do {
    written = write(file.get(), text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  return written == static_cast<ssize_t>(text.size());
}

int makeOrKeep(const std::string& path) {
  int error = makeCgroup(path);
  return error == EEXIST ? 0 : error;
}

// The caps of the upper cgroup. The task cap needs the pids controller handed down to the
// agent's cgroup; it is a threaded controller, so the agent may keep running there. The
// memory controller is not: the kernel hands it down only from a cgroup without
// processes of its own, so it reaches the browser where it was enabled there already.
// Under memory pressure of its own, the whole browser is killed at once (oom.group): a
// browser with only some of its processes left is of no use to the host.
void capBrowser(const std::string& agentCgroup, const std::string& browser, BrowserCgroup& out) {
  writeText(browser + "/cgroup.max.descendants", kCgroupLimit);
  writeText(browser + "/cgroup.max.depth", kDepthLimit);
  if (writeText(agentCgroup + "/cgroup.subtree_control", "+pids")) {
    out.tasksCapped = writeText(browser + "/pids.max", kTaskLimit);
  }
  if (access((browser + "/memory.max").c_str(), F_OK) == 0 ||
      writeText(agentCgroup + "/cgroup.subtree_control", "+memory")) {
    out.memoryReached = writeText(browser + "/memory.oom.group", "1");
  }
}

}  // namespace

bool makeBrowserCgroup(BrowserCgroup& out) {
  out = BrowserCgroup{};
  auto mount = cgroup2Mount();
  std::string own = cgroupOf(getpid());
  if (!mount || own.empty()) {
    errno = ENOENT;
    return false;
  }
  // An agent runs in its job's cgroup; the root of the hierarchy is the machine's own.
  if (own == "/") {
    errno = EPERM;
    return false;
  }
  std::string agentCgroup = mount->path + own;
  std::string browser = agentCgroup + "/browser";
  int error = makeOrKeep(browser);
  if (error == 0) error = makeOrKeep(browser + "/processes");
  if (error != 0) {
    errno = error;
    return false;
  }
  capBrowser(agentCgroup, browser, out);
  out.processes.procsFd = openCgroupProcs(browser + "/processes");
  if (out.processes.procsFd < 0) return false;
  out.processes.directoryFd = openCgroupDirectory((browser + "/processes").c_str());
  if (out.processes.directoryFd < 0) {
    int error = errno;
    releaseBrowserCgroup(out);
    errno = error;
    return false;
  }
  out.path = browser;
  return true;
}

int limitBrowserMemory(const BrowserCgroup& cgroup, uint64_t bytes) {
  if (!cgroup.memoryReached || cgroup.path.empty()) return ENOTSUP;
  return writeText(cgroup.path + "/memory.max", std::to_string(bytes)) ? 0 : (errno ? errno : EIO);
}

bool killBrowserCgroup(const BrowserCgroup& cgroup, int64_t timeoutMs) {
  return cgroup.path.empty() || killCgroupAndWait(cgroup.path, timeoutMs);
}

// The cgroup's entry, a plain record that is copied, holds its descriptors by number
// until here.
void releaseBrowserCgroup(BrowserCgroup& cgroup) {
  ScopedFd directory(cgroup.processes.directoryFd);
  ScopedFd procs(cgroup.processes.procsFd);
  cgroup = BrowserCgroup{};
}

}  // namespace cordwell::platform
