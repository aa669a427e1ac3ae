#pragma once
// Starting a program that has not run a single instruction of its own yet: it waits in
// an ordinary job-control stop until someone sends it SIGCONT.
#include <string>
#include <vector>

#include <linux/filter.h>

#include "platform/cgroup/fork_into_cgroup.h"

namespace cordwell::platform {

struct BrowserSandbox;
struct BrowserView;

// What the new process gets besides /dev/null on 0 (read) and 1, 2 (write).
struct SpawnDescriptors {
  int devtoolsInput = -1;   // becomes descriptor 3 when not negative
  int devtoolsOutput = -1;  // becomes descriptor 4 when not negative
  CgroupEntry cgroup;       // the cgroup the program starts in, if any
};

// What a confined program gets besides its namespaces.
struct SpawnConfinement {
  // The filesystem of its own, with a sandbox whose view the kernel grants; else null.
  const BrowserView* view = nullptr;
  // Its whole environment ("NAME=value"); null for this process's as it stands.
  const std::vector<std::string>* environment = nullptr;
  // The system-call filter (system_call_filter.h), with a session keyring of its own;
  // empty for neither.
  std::vector<sock_filter> filter;
};

// Runs `path` with `argv` and this process's environment as it stands, inheriting the
// caller's process group, signal mask and ignored signals. Nothing but descriptors 0 to
// 4 reaches the new image, whatever their close-on-exec flags in the caller. Returns the
// pid of the stopped process, or -1 with errno set (the exec's own errno when the program
// could not be run; nothing is left behind then).
//
// With a `sandbox` whose namespaces were made (browser_sandbox.h), the program runs in
// them as the first process of a pid namespace of its own, in a session of its own, and
// is still this process's child; a failed sandbox step fails the spawn the same way,
// with that step's errno. The returned pid is the one this process sees. The program
// then starts in the sandbox's cgroup, and the descriptors' cgroup is not used.
// `confinement` adds the view, the environment and the filter; a failed step fails the
// spawn the same way.
int spawnSuspended(const std::string& path, const std::vector<std::string>& argv,
                   const SpawnDescriptors& descriptors, const BrowserSandbox* sandbox = nullptr,
                   const SpawnConfinement& confinement = {});

}  // namespace cordwell::platform
