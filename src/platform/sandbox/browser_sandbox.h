#pragma once
// Namespaces of its own for a session's browser, so that a browser which turns hostile
// is held by the kernel: a network namespace with only loopback up, where the session's
// proxy listener is the one way out; a pid namespace in which the agents, the client
// and the host do not exist; a mount namespace whose root is a filesystem of the
// browser's own (browser_view.h), or, where the kernel refuses that, in which the session
// directory, the launch-agent runner's registry and every cgroup mount are hidden; IPC
// and UTS namespaces of its own; a cgroup
// namespace rooted at the browser's own cgroup (cgroup/browser_cgroup.h); and, where this
// process is not root,
// a user namespace that maps only its own uid and gid, so the browser keeps exactly the
// user's rights (and Chromium its own sandbox).
//
// The user and network namespaces are made once per session and kept by their
// descriptors; each launch joins them and makes the others afresh.
#include <sys/types.h>
#include <unistd.h>
#include <linux/filter.h>

#include <cstddef>

#include <string>
#include <vector>

#include "platform/cgroup/fork_into_cgroup.h"
#include "platform/io/user_runtime_directory.h"
#include "platform/sandbox/browser_view.h"

namespace cordwell::platform {

struct BrowserSandbox {
  int userFd = -1;  // the user namespace to join; -1 when this process runs as root
  int netFd = -1;   // the network namespace to join; -1 when none was made
  CgroupEntry cgroup;  // the cgroup to start in, before any namespace
  std::vector<std::string> hidden;  // directories covered by an empty read-only tmpfs
  // Sockets directly inside a hidden directory that stay in view at their own path; at
  // most kMaxKeptSockets.
  std::vector<std::string> keptSockets;
  std::string runtimeDirectory;  // where the kept sockets live; empty when not hidden
  // What the kernel was shown to grant a launch besides: a filesystem view of the
  // browser's own (browser_view.h), IPC and UTS namespaces of its own, and the program of
  // the system-call filter (system_call_filter.h) it took, empty for none.
  bool viewed = false;
  bool privateIpc = false;
  std::vector<sock_filter> filter;

  bool made() const { return netFd >= 0; }
};

// Where the launch-agent runner may keep its registry for `uid`: the directories a
// browser must not reach. Every candidate, whether it exists or not.
std::vector<std::string> runnerRegistryLocations(uid_t uid);

constexpr size_t kMaxKeptSockets = 16;

// The plan of a launch's sandbox, without namespaces yet (the user's runtime directory
// is hidden because its sockets are the user's services: the service manager's bus and
// its own directory, and every socket the manager starts a service for on the first
// connection (an agent, the sound server, any socket unit of the user's); whoever reaches
// one can have a program started outside the session, outliving it, or have a process
// moved out of the session's cgroup; only the display server's Wayland sockets stay in a
// browser's view): `hidden` (those that are
// directories now), the runner's registry locations that exist, `runtimeDirectory` where
// it is a directory of this process's user, and every cgroup mount of this process are
// hidden; a directory that lies inside another one hidden is left out, whatever the
// order. The sockets named "wayland-*" directly in the runtime directory (not their
// ".lock" files) are kept. The browser starts in the cgroup whose member list is
// `cgroup`. A cgroup mount shows every cgroup of the machine, and any of them that
// the user owns can be entered by a process that only opens its directory (clone3 with
// CLONE_INTO_CGROUP ignores a read-only mount), so none may stay in view.
BrowserSandbox sandboxPlan(const std::vector<std::string>& hidden, CgroupEntry cgroup,
                           const std::string& runtimeDirectory = userRuntimeDirectory(geteuid()));

// The view of a launch under `sandbox` before the launch adds its own: the user's home,
// the hidden directories and the kept sockets.
ViewRequest baseViewRequest(const BrowserSandbox& sandbox);

// Makes the user namespace (unless this process runs as root) and the network namespace
// into `sandbox`, brings loopback up there, and returns a new close-on-exec IPv4 stream
// socket made inside it (bound and listened on by the caller: the namespace stays the
// socket's). Before that, the kernel is shown to grant every other step of a launch
// with this plan, by a process that takes them all and ends. -1 with errno set when the
// kernel refuses any of it; nothing stays open then.
int makeBrowserNamespaces(BrowserSandbox& sandbox);

// Closes the namespace descriptors of `sandbox`.
void releaseBrowserNamespaces(BrowserSandbox& sandbox);

}  // namespace cordwell::platform
