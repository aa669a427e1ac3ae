#pragma once
// What a browser launch needs of the session it launches for, and where it leaves what
// it made: the session's own fields, by reference. root/ wires it to the root session;
// a launch runs with the session's lock held.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "browser/browser_limits.h"
#include "ownership/coalition.h"
#include "platform/cgroup/browser_cgroup.h"
#include "platform/process/pidfd.h"
#include "platform/sandbox/browser_sandbox.h"

namespace cordwell {

struct LaunchContext {
  // The browser image the host configured, which the launched process must run.
  const std::string& executable;
  // The proxy listener that the browser's connections are sent to.
  const int& listenerFd;
  // The browser's namespaces (where made) and its cgroup, below the session's.
  const platform::BrowserSandbox& sandbox;
  const platform::BrowserCgroup& browserCgroup;
  // The session's coalition: the browser must be proved in one below it.
  const Coalition& coalition;
  // False once the session is ending (or may not act for the host).
  std::function<bool()> active;

  // Set once the browser is proved; a session launches once.
  bool& launched;
  // Raised with `launched`, for the agents that watch the session from outside.
  std::atomic<uint64_t>& browserOwned;
  // The browser's main process, from its spawn on.
  platform::PidFd& browserProcess;
  // The session's ends of the DevTools pipes: the browser's input (non-blocking) and its
  // output; -1 when not asked for.
  int& cdpWriteFd;
  int& cdpReadFd;
  // Where the DevTools output goes: starts relaying cdpReadFd once the browser runs.
  std::function<void()> relayDevtoolsOutput;
  // Which limits the launched browser runs under.
  BrowserLimits& limits;
};

}  // namespace cordwell
