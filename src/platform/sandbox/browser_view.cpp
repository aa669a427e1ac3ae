#include "platform/sandbox/browser_view.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "platform/io/path_tree.h"
#include "platform/io/scoped_fd.h"
#include "platform/sandbox/descriptor_path.h"

namespace cordwell::platform {
namespace {

// The system's trees a browser reads: its libraries, its configuration (fonts,
// certificates, time zones), optional software. The rest of the machine stays out.
const char* const kSystemTrees[] = {"/usr", "/etc", "/opt", "/bin", "/sbin", "/lib",
                                    "/lib32", "/lib64", "/libx32", "/var/cache/fontconfig"};
// Trees the view shows from the system besides them, each a file system of its own.
const char* const kKernelTrees[] = {"/sys", "/proc", "/dev"};
const char* const kDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};

constexpr char kRootOptions[] = "mode=0755,size=1m,nr_inodes=4096";
constexpr char kDevOptions[] = "mode=0755,size=64k,nr_inodes=256";
constexpr char kShmOptions[] = "mode=1777";
constexpr char kTmpOptions[] = "mode=1777,size=1g";
constexpr char kHomeOptions[] = "mode=0700,size=1g";
constexpr char kRunOptions[] = "mode=0700,size=64k,nr_inodes=64";
constexpr char kCoverOptions[] = "size=4k,mode=0500";
constexpr char kPtsOptions[] = "newinstance,ptmxmode=0666,mode=620";
// A home the view can always make, for a user whose own lies in a system tree.
constexpr char kFallbackHome[] = "/home/browser";

ViewStep makeStep(ViewStep::Kind kind, const std::string& path, const std::string& source = "") {
  ViewStep step;
  step.kind = kind;
  step.path = path;
  step.source = source;
  return step;
}

struct Planner {
  BrowserView view;
  std::vector<std::string> made{"/"};
  size_t binds = 0;  // at most kMaxViewBinds, as many as the child can hold open

  void add(ViewStep step) {
    step.staged = std::string(kViewStage) + (step.path == "/" ? "" : step.path);
    if (step.kind == ViewStep::bind) ++binds;
    view.steps.push_back(std::move(step));
  }
  // `path` and every directory above it, where they are not made already.
  void directories(const std::string& path) {
    if (path == "/") return;
    directories(parentDirectory(path));
    if (std::find(made.begin(), made.end(), path) != made.end()) return;
    made.push_back(path);
    add(makeStep(ViewStep::directory, path));
  }
  void tmpfs(const std::string& path, const char* options) {
    directories(path);
    add(makeStep(ViewStep::tmpfs, path, options));
  }
  // A bind of what `source` is now, at the same path in view: false when it is gone or
  // no directory, regular file, socket or character device.
  bool bind(const std::string& source, bool writable, bool devices = false) {
    if (binds == kMaxViewBinds) return false;
    struct stat info {};
    if (lstat(source.c_str(), &info) != 0) return false;
    if (S_ISDIR(info.st_mode)) {
      directories(source);
    } else if (S_ISREG(info.st_mode) || S_ISSOCK(info.st_mode) || S_ISCHR(info.st_mode)) {
      directories(parentDirectory(source));
      add(makeStep(ViewStep::file, source));
    } else {
      return false;
    }
    ViewStep step = makeStep(ViewStep::bind, source, source);
    step.writable = writable;
    step.devices = devices;
    step.device = info.st_dev;
    step.inode = info.st_ino;
    add(std::move(step));
    return true;
  }
  void symlink(const std::string& path, const std::string& target) {
    add(makeStep(ViewStep::symlink, path, target));
  }
  void readOnly(const std::string& path) { add(makeStep(ViewStep::readOnly, path)); }
};

void planSystem(Planner& plan) {
  for (const char* tree : kSystemTrees) {
    struct stat info {};
    if (lstat(tree, &info) != 0) continue;
    if (S_ISLNK(info.st_mode)) {
      char target[4096];
      ssize_t n = readlink(tree, target, sizeof target - 1);
      if (n > 0) plan.symlink(tree, std::string(target, static_cast<size_t>(n)));
    } else if (S_ISDIR(info.st_mode)) {
      plan.bind(tree, false);
    }
  }
  plan.bind("/sys", false);
  // Covered by a /proc of the browser's pid namespace once it starts; a new /proc is
  // mounted only beside one the kernel can see whole.
  plan.bind("/proc", true);
}

void planDevices(Planner& plan, bool headful) {
  plan.tmpfs("/dev", kDevOptions);
  for (const char* name : kDevices) {
    plan.bind(std::string("/dev/") + name, true, true);
  }
  plan.symlink("/dev/fd", "/proc/self/fd");
  plan.symlink("/dev/stdin", "/proc/self/fd/0");
  plan.symlink("/dev/stdout", "/proc/self/fd/1");
  plan.symlink("/dev/stderr", "/proc/self/fd/2");
  plan.symlink("/dev/ptmx", "pts/ptmx");
  plan.directories("/dev/pts");
  plan.add(makeStep(ViewStep::devpts, "/dev/pts", kPtsOptions));
  plan.tmpfs("/dev/shm", kShmOptions);
  if (headful) {
    // The GPU's render nodes only: no display outputs, no card to set modes on.
    if (DIR* dir = opendir("/dev/dri")) {
      std::vector<std::string> nodes;
      while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind("renderD", 0) == 0) nodes.push_back("/dev/dri/" + name);
      }
      closedir(dir);
      std::sort(nodes.begin(), nodes.end());
      for (const std::string& node : nodes) plan.bind(node, true, true);
    }
  }
  plan.readOnly("/dev");
}

// Whether `path` lies inside a tree that the view shows from the system read-only.
bool insideSystemTree(const std::string& path) {
  for (const char* tree : kSystemTrees) {
    struct stat info {};
    if (lstat(tree, &info) == 0 && S_ISDIR(info.st_mode) && pathWithin(path, tree)) return true;
  }
  return false;
}

std::string viewHome(const std::string& home) {
  if (home.empty() || home[0] != '/' || home == "/" || insideSystemTree(home)) return kFallbackHome;
  for (const char* tree : kKernelTrees) {
    if (pathWithin(home, tree)) return kFallbackHome;
  }
  return home;
}

// The bind's source, opened without following any link; none with errno set when it is
// gone or is no longer the file the plan checked.
ScopedFd openSource(const ViewStep& step) {
  struct open_how how {};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  ScopedFd fd(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, step.source.c_str(), &how, sizeof how)));
  if (!fd && errno == ENOSYS) fd.reset(open(step.source.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fd;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || info.st_dev != step.device || info.st_ino != step.inode) {
    errno = ESTALE;  // not what was checked: something took its place
    return ScopedFd();
  }
  return fd;
}

int bindStep(const ViewStep& step, int fd) {
  char source[32];
  descriptorPath(fd, source);
  if (mount(source, step.staged.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
  struct mount_attr attributes {};
  attributes.attr_set = MOUNT_ATTR_NOSUID | (step.devices ? 0 : MOUNT_ATTR_NODEV) |
                        (step.writable ? 0 : MOUNT_ATTR_RDONLY);
  // By number: the C library's wrapper is newer than the oldest one the binary runs on.
  if (syscall(SYS_mount_setattr, AT_FDCWD, step.staged.c_str(), AT_RECURSIVE | AT_SYMLINK_NOFOLLOW,
              &attributes, sizeof attributes) != 0) {
    return errno;
  }
  return 0;
}

int runStep(const ViewStep& step, int fd) {
  const char* at = step.staged.c_str();
  switch (step.kind) {
    case ViewStep::directory:
      return mkdir(at, 0755) == 0 || errno == EEXIST ? 0 : errno;
    case ViewStep::file: {
      ScopedFd point(open(at, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      return point || errno == EEXIST ? 0 : errno;
    }
    case ViewStep::symlink:
      return ::symlink(step.source.c_str(), at) == 0 ? 0 : errno;
    case ViewStep::tmpfs:
      return mount("tmpfs", at, "tmpfs", MS_NOSUID | MS_NODEV, step.source.c_str()) == 0 ? 0 : errno;
    case ViewStep::devpts:
      return mount("devpts", at, "devpts", MS_NOSUID | MS_NOEXEC, step.source.c_str()) == 0 ? 0
                                                                                           : errno;
    case ViewStep::bind:
      return fd < 0 ? 0 : bindStep(step, fd);
    case ViewStep::readOnly:
      return mount(nullptr, at, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV,
                   nullptr) == 0
                 ? 0
                 : errno;
    case ViewStep::cover: {
      struct stat info {};
      if (lstat(at, &info) != 0 || !S_ISDIR(info.st_mode)) return 0;  // not in view
      return mount("tmpfs", at, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                   kCoverOptions) == 0
                 ? 0
                 : errno;
    }
  }
  return EINVAL;
}

}  // namespace

BrowserView viewPlan(const ViewRequest& request) {
  Planner plan;
  planSystem(plan);
  planDevices(plan, request.headful);
  plan.tmpfs("/tmp", kTmpOptions);
  plan.directories("/run");
  if (!request.runtimeDirectory.empty() && !request.keptSockets.empty()) {
    plan.tmpfs(request.runtimeDirectory, kRunOptions);
    size_t kept = 0;
    for (const std::string& socket : request.keptSockets) {
      if (pathWithin(socket, request.runtimeDirectory) && plan.bind(socket, false)) ++kept;
    }
    plan.readOnly(request.runtimeDirectory);
    if (kept > 0) plan.view.runtimeDirectory = request.runtimeDirectory;
  }
  plan.view.home = viewHome(request.home);
  plan.tmpfs(plan.view.home, kHomeOptions);

  // What is bound on top, parents before what lies inside them.
  std::vector<ViewGrant> binds = request.grants;
  if (request.headful) binds.push_back({"/tmp/.X11-unix", false});
  for (const std::string& executable : request.executables) {
    std::string installDirectory = parentDirectory(executable);
    if (!insideSystemTree(installDirectory)) binds.push_back({installDirectory, false});
  }
  std::stable_sort(binds.begin(), binds.end(),
                   [](const ViewGrant& a, const ViewGrant& b) { return a.path < b.path; });
  for (const ViewGrant& grant : binds) plan.bind(grant.path, grant.writable);

  for (const std::string& hidden : request.hidden) {
    if (hidden == request.runtimeDirectory) continue;  // made afresh above, sockets only
    plan.add(makeStep(ViewStep::cover, hidden));
  }
  plan.readOnly("/");
  return std::move(plan.view);
}

int enterView(const BrowserView& view) {
  // Every source is opened before the stage covers anything, and must be the file the
  // plan found there. The array is laid out here, on the stack: nothing is allocated
  // between fork and exec.
  ScopedFd sources[kMaxViewBinds];
  size_t opened = 0;
  for (const ViewStep& step : view.steps) {
    if (step.kind != ViewStep::bind || opened == kMaxViewBinds) continue;
    sources[opened] = openSource(step);
    // A vanished socket or device is left out; a grant must be there.
    if (!sources[opened] && (errno != ENOENT || step.writable)) return errno;
    ++opened;
  }
  if (mount("tmpfs", kViewStage, "tmpfs", MS_NOSUID | MS_NODEV, kRootOptions) != 0) return errno;
  size_t bound = 0;
  for (const ViewStep& step : view.steps) {
    int fd = -1;
    if (step.kind == ViewStep::bind && bound < opened) fd = sources[bound++].get();
    if (int error = runStep(step, fd)) return error;
  }
  // The stage becomes the root, and the old root goes from this namespace.
  if (chdir(kViewStage) != 0) return errno;
  if (syscall(SYS_pivot_root, ".", ".") != 0) return errno;
  if (umount2(".", MNT_DETACH) != 0) return errno;
  return chdir("/") == 0 ? 0 : errno;
}

}  // namespace cordwell::platform
