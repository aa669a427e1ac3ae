#include "entry/capabilities.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "base/result_line.h"
#include "platform/cgroup/cgroup_mount.h"
#include "platform/cgroup/job_cgroups.h"
#include "platform/cgroup/user_manager.h"
#include "platform/io/scoped_fd.h"
#include "platform/process/translation.h"

namespace cordwell {

// The message protocol this build speaks; the root agent announces the same number.
constexpr int kProtocolVersion = 2;

namespace {

std::string userName(uid_t uid) {
  struct passwd* entry = getpwuid(uid);
  return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : std::to_string(uid);
}

// Whether `path` is inside the cgroup directory `directory`, or is it.
bool within(const std::string& path, const std::string& directory) {
  return path == directory || path.rfind(directory + "/", 0) == 0;
}

// Whether the user's service manager moves a process of ours into a scope of its own, as
// the runner asks it to for each job: tried for real with a child that only waits, and
// whose end ends the scope.
bool managerPlaces(platform::UserManager& manager) {
  platform::ScopedFd holdRead, holdWrite;
  if (!platform::makePipe(holdRead, holdWrite)) return false;
  pid_t child = fork();
  if (child == 0) {
    close(holdWrite.get());  // the forked child, which only exits: closed by hand
    char byte;
    while (read(holdRead.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  holdRead.reset();
  std::string cgroup;
  const bool placed =
      child > 0 && manager.startScope("cordwell-preflight-" + std::to_string(getpid()) + ".scope",
                                      child, 1, "Cordwell preflight", cgroup) == 0;
  holdWrite.reset();  // the child's end of file
  if (child > 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (placed) manager.stopUnit("cordwell-preflight-" + std::to_string(getpid()) + ".scope");
  return placed;
}

// Where the launch-agent runner, started by this process, would put the session's jobs,
// and whether it can: the same choice as the runner's own.
nlohmann::json jobPlacement(const std::string& mount) {
  const uid_t uid = geteuid();
  auto cgroups = platform::jobCgroups(uid, "preflight");
  nlohmann::json jobs{{"cgroup", cgroups ? cgroups->domain : ""}};
  if (!cgroups) {
    jobs.update({{"placement", "none"}, {"reason", "no cgroup2 hierarchy is mounted"}});
    return jobs;
  }
  const std::string relative = platform::cgroupOf(getpid());
  const std::string own = relative == "/" ? mount : mount + relative;
  std::unique_ptr<platform::UserManager> manager;
  if (uid != 0) manager = platform::UserManager::connect(uid);
  const std::string managerCgroup = manager ? manager->controlGroup() : "";
  if (manager && managerPlaces(*manager)) {
    jobs.update({{"placement", "systemd-manager"}, {"cgroup", mount + managerCgroup}});
    return jobs;
  }
  const std::string fallback = mount + "/cordwell.gui-" + std::to_string(uid);
  struct stat domain {};
  const bool exists = lstat(cgroups->domain.c_str(), &domain) == 0 && S_ISDIR(domain.st_mode);
  if (uid == 0) {
    jobs["placement"] = "root";
  } else if (cgroups->domain != fallback || within(own, fallback)) {
    // The top of the subtree this process runs in is the user's: a delegated scope or
    // service, or the cgroup that root handed over.
    jobs["placement"] = "delegated-subtree";
  } else if (manager) {
    jobs["placement"] = "none";
    jobs["reason"] = "the systemd manager of " + userName(uid) +
                     " answers, but cannot move this process into a scope: it runs in " + own +
                     ", outside the manager's " + mount + managerCgroup;
    jobs["fix"] = "start the application from the user's desktop session, or with: "
                  "systemd-run --user --scope <application>";
  } else {
    const std::string user = userName(uid);
    jobs["placement"] = "none";
    jobs["reason"] = exists && domain.st_uid == uid
                         ? "the cgroup " + cgroups->domain + " is this user's, but this process "
                               "does not run inside it, so no process can be moved there"
                         : "no systemd manager of " + user + " answers on its bus, this process "
                               "runs in no cgroup subtree delegated to " + user + " and is not root";
    // A machine that runs systemd starts the user's manager with the user's first login.
    const bool systemdMachine = access("/run/systemd/system", F_OK) == 0;
    jobs["fix"] = std::string(systemdMachine ? "log in to a session of " + user +
                                                   ", whose systemd manager places the jobs; or "
                                             : "") +
                  "have root run: mkdir -p " + cgroups->domain +
                  " && chown " + user + " " + cgroups->domain + " " + cgroups->domain +
                  "/cgroup.procs " + cgroups->domain + "/cgroup.threads " + cgroups->domain +
                  "/cgroup.subtree_control, then start the application as " + user +
                  " inside that cgroup";
  }
  return jobs;
}

std::string readSetting(const char* path) {
  std::ifstream file(path);
  std::string value;
  file >> value;
  return value;
}

// Whether the kernel gives the browser namespaces of its own: tried for real in a child,
// the way the root agent makes them (a user namespace first unless root).
nlohmann::json namespaces() {
  pid_t child = fork();
  if (child == 0) {
    // As at "init" (network, and user unless root), then as at each launch.
    const int initFlags = CLONE_NEWNET | (geteuid() != 0 ? CLONE_NEWUSER : 0);
    if (unshare(initFlags) != 0) _exit(errno & 0xff);
    if (unshare(CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWPID) != 0) _exit(errno & 0xff);
    _exit(0);
  }
  int status = 0;
  int error = child < 0 ? errno : 0;
  if (child > 0) {
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    error = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
  }
  nlohmann::json result{{"allowed", error == 0}};
  if (error == 0) return result;
  result["reason"] = std::string("unshare: ") + std::strerror(error);
  if (readSetting("/proc/sys/user/max_user_namespaces") == "0") {
    result["fix"] = "as root: sysctl -w user.max_user_namespaces=15000";
  } else if (readSetting("/proc/sys/kernel/unprivileged_userns_clone") == "0") {
    result["fix"] = "as root: sysctl -w kernel.unprivileged_userns_clone=1";
  } else if (readSetting("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1") {
    result["fix"] = "allow Cordwell user namespaces in an AppArmor profile (userns,)";
  } else {
    result["fix"] = "run on a kernel that allows user and network namespaces";
  }
  return result;
}

}  // namespace

int capabilities() {
  bool translated = platform::runsTranslated();
  auto mount = platform::cgroup2Mount();
  nlohmann::json cgroups{{"available", mount.has_value()}, {"mount", mount ? mount->path : ""}};
  if (!mount) {
    cgroups["fix"] = "mount the cgroup2 hierarchy (as root: mount -t cgroup2 none /sys/fs/cgroup)";
  }
  nlohmann::json jobs = jobPlacement(mount ? mount->path : "");
  nlohmann::json browserNamespaces = namespaces();
  emit(nlohmann::json{{"ok", true},
                      {"platform", "linux"},
                      {"protocol", kProtocolVersion},
                      {"compiledArch", platform::compiledArchitecture()},
                      {"translated", translated},
                      {"processIdentity", true},
                      {"guardian", !translated},
                      {"cgroups", cgroups},
                      {"jobs", jobs},
                      {"namespaces", browserNamespaces},
                      {"ready", mount.has_value() && jobs["placement"] != "none"}});
  return 0;
}

}  // namespace cordwell
