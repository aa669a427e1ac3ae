#pragma once
// The user's own service manager (systemd --user), reached on the user's bus through
// libsystemd's sd-bus, which is loaded when first needed: a machine without it, or a
// user without a running manager, simply has none.
//
// The bus is the socket "bus" in the user's runtime directory /run/user/<uid>. It is used
// only when that directory and the socket are the user's own, and only when the process
// at the other end of the connection runs as the user.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace cordwell::platform {

class UserManager {
 public:
  // The manager of `uid` when it answers on the user's bus now; empty otherwise.
  static std::unique_ptr<UserManager> connect(uid_t uid);
  ~UserManager();
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  // The manager's own cgroup (relative to the cgroup2 mount): it may place only processes
  // that run in that subtree. Empty when it cannot be read.
  std::string controlGroup();

  // Starts the transient scope `unit` with process `pid` in it, its cgroup delegated to
  // the user, collected once it has stopped or failed; when stopped by the manager (the
  // user's session ends) its processes get SIGTERM, then after `stopTimeoutSeconds`
  // SIGKILL. Waits for the start to finish and checks that `pid` now runs in the unit's
  // cgroup, which `cgroup` receives (relative to the cgroup2 mount). 0, EEXIST when a
  // unit of that name is loaded, else an errno.
  int startScope(const std::string& unit, pid_t pid, uint64_t stopTimeoutSeconds,
                 const std::string& description, std::string& cgroup);

  // The cgroup of the loaded unit `unit` (relative to the cgroup2 mount); empty when no
  // such unit is loaded or it has no cgroup.
  std::string unitCgroup(const std::string& unit);

  // Stops the unit (every process in its cgroup is killed) and waits for the stop to
  // finish. 0, or ESRCH when no such unit is loaded, else an errno.
  int stopUnit(const std::string& unit);

 private:
  struct Bus;
  explicit UserManager(std::unique_ptr<Bus> bus);
  std::unique_ptr<Bus> bus_;
};

}  // namespace cordwell::platform
