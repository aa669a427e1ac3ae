#pragma once
// A filesystem of the browser's own, built afresh for each launch in its mount namespace
// and made its root: only what a browser needs is in view, and nothing in view that the
// user, the runner or a later session runs can be written.
//
// - read-only: the system's directories (/usr, /etc, /opt and the merged-/usr links),
//   the browser's own install directory, /sys (its cgroup mounts covered) and the
//   font caches;
// - private: a fresh /tmp and HOME (size-capped tmpfs, at the user's home path, so
//   the user's own home is gone from view), /dev with only the ordinary character
//   devices, a devpts of its own and a /dev/shm of its own, /run with only the display
//   server's Wayland sockets;
// - for a headful browser: the X server's socket directory and the GPU's render nodes;
// - what the host grants, read-only or writable, each on top at its own path.
//
// Everything is laid out before the fork (viewPlan); the steps in the child make only
// async-signal-safe calls (enterView).
#include <sys/types.h>

#include <string>
#include <vector>

namespace cordwell::platform {

struct ViewGrant {
  std::string path;  // canonical; a directory or a file
  bool writable = false;
};

struct ViewRequest {
  // The browser's image as it is spawned and as its canonical path (the same where the
  // path names no link): both directories are in view, read-only.
  std::vector<std::string> executables;
  std::vector<ViewGrant> grants;     // checked by the caller
  bool headful = false;
  std::string home;                  // the user's home directory, hidden by the view's own
  std::vector<std::string> hidden;   // covered wherever a tree in view would show them
  std::string runtimeDirectory;      // where the kept sockets live
  std::vector<std::string> keptSockets;
};

// One step of building the view. `staged` is `path` below the stage where the new root
// is built, ready for the child.
struct ViewStep {
  enum Kind { directory, file, symlink, tmpfs, bind, devpts, readOnly, cover };
  Kind kind = directory;
  std::string path;     // in the view
  std::string staged;
  std::string source;   // bind: the path outside; symlink: the target; tmpfs: options
  bool writable = false;   // bind: stays writable; else read-only
  bool devices = false;    // bind: device nodes keep working
  dev_t device = 0;        // bind: the source as the plan found it
  ino_t inode = 0;
};

struct BrowserView {
  std::vector<ViewStep> steps;
  std::string home;               // HOME inside the view
  std::string runtimeDirectory;   // XDG_RUNTIME_DIR inside the view; empty for none
};

constexpr size_t kMaxViewBinds = 160;
// Where the new root is built, in the child's own mount namespace only.
constexpr char kViewStage[] = "/tmp";

// The view for `request`; a source that vanished since it was checked is left out, as
// is a grant that is no directory or regular file.
BrowserView viewPlan(const ViewRequest& request);

// In a process with its own mount namespace, whose mounts no longer propagate: builds
// the view and makes it the root (the old root is detached). 0 or errno.
int enterView(const BrowserView& view);

}  // namespace cordwell::platform
