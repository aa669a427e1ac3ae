#pragma once
// A host whose session runs as an unprivileged user, as a session with real Chromium
// must (the browser keeps its own sandbox only when not root, and a launch refuses
// --no-sandbox): Cordwell runs as the user inside the user's delegated cgroup subtree,
// and the host's data pipe listener is a child of that user, since the root agent
// accepts only a listener of its own user.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/host_session.h"

namespace cordwell::test {

// The host's data pipe listener, run by a child of the given user, which hands every
// byte the root agent writes on the data pipe to this process through a pipe.
struct UserDataPipe {
  using Deadline = std::chrono::steady_clock::time_point;

  pid_t child = -1;
  int bytes = -1;  // what the root agent wrote on the data pipe
  std::string pending;

  UserDataPipe() = default;
  UserDataPipe(const UserDataPipe&) = delete;
  UserDataPipe& operator=(const UserDataPipe&) = delete;
  ~UserDataPipe();

  // Listens at `path` as the user; true once the listener is bound.
  bool start(const std::string& path, uid_t uid, gid_t gid);
  // Up to `count` bytes, waiting at most until `deadline`.
  std::string read(size_t count, Deadline deadline);
  // The next NUL-terminated DevTools message, parsed (discarded when not JSON).
  std::optional<nlohmann::json> message(Deadline deadline);
};

// Starts the built Cordwell with "--test-session" as `user`, in that user's delegated
// cgroup subtree (scripts/delegate-cgroup). Needs root. With `refuseNamespaces` the
// session runs on a kernel that refuses its namespaces (support/namespace_refusal.h).
HostedSession startDelegatedSession(const std::string& user, bool refuseNamespaces = false,
                                    const std::string& binary = "");

}  // namespace cordwell::test
