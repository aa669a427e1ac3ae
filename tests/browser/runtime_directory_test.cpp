// The user's runtime directory in the browser's sandbox: which directories the plan
// hides and which sockets it keeps, and what a process started in real namespaces from
// that plan sees there: the display server's Wayland sockets and nothing else, while the
// directory outside stays as it was.
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sandbox/browser_sandbox.h"
#include "platform/sandbox/spawn_suspended.h"
#include "support/temp_dir.h"

namespace cordwell::test {
namespace {

constexpr char kPython[] = "/usr/bin/python3.11";

// A listening socket at `path`, closed with the object.
struct Listening {
  int fd = -1;
  explicit Listening(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Listening() {
    if (fd >= 0) close(fd);
  }
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A runtime directory as a desktop session leaves it: the compositor's socket and its
// lock, the user's bus, a socket of a service started on connection, the manager's own
// directory and the runner's registry.
struct RuntimeDirectory {
  TempDir scratch;
  std::string path = scratch / "runtime";
  std::vector<std::unique_ptr<Listening>> sockets;
  RuntimeDirectory() {
    mkdir(path.c_str(), 0700);
    for (const char* name : {"wayland-0", "wayland-1", "bus", "gnupg-agent"}) {
      sockets.push_back(std::make_unique<Listening>(path + "/" + name));
    }
    writeFile(path + "/wayland-0.lock", "");
    writeFile(path + "/wayland-2", "");  // not a socket
    mkdir((path + "/systemd").c_str(), 0700);
    mkdir((path + "/cordwell").c_str(), 0700);
  }
};

TEST(RuntimeDirectoryPlan, HidesTheUsersOwnOnlyAndKeepsItsWaylandSocketsWhateverTheOrder) {
  RuntimeDirectory runtime;
  for (const auto& socket : runtime.sockets) ASSERT_GE(socket->fd, 0);
  const std::string& dir = runtime.path;
  const std::vector<std::string> wayland{dir + "/wayland-0", dir + "/wayland-1"};
  struct Case {
    const char* what;
    std::vector<std::string> hidden;  // given by the caller
    std::string runtime;
    bool runtimeHidden;
  } cases[] = {
      {"the user's own", {}, dir, true},
      {"a directory inside it given first", {dir + "/cordwell", dir + "/systemd"}, dir, true},
      {"not there", {}, dir + "-missing", false},
      {"inside a directory hidden already", {runtime.scratch.path()}, dir, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::BrowserSandbox plan = platform::sandboxPlan(c.hidden, {}, c.runtime);
    EXPECT_EQ(contains(plan.hidden, c.runtime), c.runtimeHidden);
    EXPECT_EQ(plan.keptSockets, c.runtimeHidden ? wayland : std::vector<std::string>{});
    // Nothing inside a hidden directory is hidden again.
    for (const std::string& a : plan.hidden) {
      for (const std::string& b : plan.hidden) {
        EXPECT_TRUE(&a == &b || a.rfind(b + "/", 0) != 0) << a << " inside " << b;
      }
    }
  }
  if (geteuid() == 0) {
    // Another user's directory at that place holds none of this user's services.
    ASSERT_EQ(chown(dir.c_str(), 1, 1), 0);
    platform::BrowserSandbox plan = platform::sandboxPlan({}, {}, dir);
    EXPECT_FALSE(contains(plan.hidden, dir));
    EXPECT_TRUE(plan.keptSockets.empty());
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
  }
}

// What a process in the sandbox reports, one line per entry of the runtime directory
// ("<name> <errno of a connection, 0 when it was taken>"), then "write <errno>".
constexpr char kLook[] = R"(
import errno, os, socket, sys
runtime, out = sys.argv[1], sys.argv[2]
lines = []
for name in sorted(os.listdir(runtime)):
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(os.path.join(runtime, name)); lines.append(name + " 0")
    except OSError as e:
        lines.append(name + " " + errno.errorcode.get(e.errno, str(e.errno)))
for name in ("bus", "gnupg-agent"):
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(os.path.join(runtime, name)); lines.append("reached " + name)
    except OSError as e:
        pass
try:
    open(os.path.join(runtime, "planted"), "w"); lines.append("write 0")
except OSError as e:
    lines.append("write " + errno.errorcode.get(e.errno, str(e.errno)))
open(out, "w").write("\n".join(lines) + "\n")
)";

TEST(RuntimeDirectoryInTheSandbox, OnlyTheWaylandSocketsAreThereAndTheyAnswer) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << "needs " << kPython;
  RuntimeDirectory runtime;
  TempDir out;
  platform::BrowserSandbox sandbox = platform::sandboxPlan({}, {}, runtime.path);
  int socketFd = platform::makeBrowserNamespaces(sandbox);
  if (socketFd < 0) GTEST_SKIP() << "the kernel refused the browser's namespaces: " << errno;
  close(socketFd);
  int before = openDescriptorCount();

  std::string report = out / "report";
  int pid = platform::spawnSuspended(kPython, {kPython, "-c", kLook, runtime.path, report}, {},
                                     &sandbox);
  ASSERT_GT(pid, 0) << errno;
  kill(pid, SIGCONT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(report), "wayland-0 0\nwayland-1 0\nwrite EROFS\n");

  // Outside, the directory is as it was, and the spawn kept no descriptor of it.
  struct stat info {};
  EXPECT_NE(lstat((runtime.path + "/planted").c_str(), &info), 0);
  for (const char* name : {"wayland-0", "wayland-0.lock", "wayland-2", "bus", "systemd"}) {
    EXPECT_EQ(lstat((runtime.path + "/" + name).c_str(), &info), 0) << name;
  }
  EXPECT_EQ(openDescriptorCount(), before);
  platform::releaseBrowserNamespaces(sandbox);
}

// A kept socket swapped for something else between the plan and the launch is left out:
// a link would lead the bind elsewhere, to a socket the plan never chose.
TEST(RuntimeDirectoryInTheSandbox, AKeptSocketSwappedForALinkIsLeftOut) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << "needs " << kPython;
  RuntimeDirectory runtime;
  TempDir out;
  platform::BrowserSandbox sandbox = platform::sandboxPlan({}, {}, runtime.path);
  ASSERT_EQ(sandbox.keptSockets.size(), 2u);
  ASSERT_EQ(unlink((runtime.path + "/wayland-1").c_str()), 0);
  ASSERT_EQ(symlink((runtime.path + "/bus").c_str(), (runtime.path + "/wayland-1").c_str()), 0);
  int socketFd = platform::makeBrowserNamespaces(sandbox);
  if (socketFd < 0) GTEST_SKIP() << "the kernel refused the browser's namespaces: " << errno;
  close(socketFd);

  std::string report = out / "report";
  int pid = platform::spawnSuspended(kPython, {kPython, "-c", kLook, runtime.path, report}, {},
                                     &sandbox);
  ASSERT_GT(pid, 0) << errno;
  kill(pid, SIGCONT);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(readFile(report), "wayland-0 0\nwrite EROFS\n");
  platform::releaseBrowserNamespaces(sandbox);
}

}  // namespace
}  // namespace cordwell::test
