// scripts/delegate-cgroup USER COMMAND: the command runs as the user with working
// standard streams and its exit status passed through, but in a session of its own, so
// that root's terminal is not its controlling terminal and no keystroke can be pushed
// into root's shell; the cgroup of an invocation killed before its end does not stay.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/cgroup/cgroup_mount.h"
#include "support/process_helpers.h"

namespace cordwell::test {
namespace {

// As the user: open the controlling terminal, take root's terminal as its own, and push
// "zq" into the terminal's input on each standard descriptor (TIOCSTI 0x5412,
// TIOCSCTTY 0x540E).
const char* const kTerminalProbe =
    "my $tty = open(my $t, '+<', '/dev/tty') ? 'opened' : 'refused';"
    "my $take = ioctl(STDIN, 0x540E, 0) ? 'taken' : 'refused';"
    "my $sti = 'refused';"
    "for my $fd (0, 1, 2) { open(my $h, '+<&=', $fd) or next;"
    "  for my $c ('z', 'q', \"\\n\") { my $b = $c; $sti = 'injected' if ioctl($h, 0x5412, $b); } }"
    "print \"tty=$tty take=$take sti=$sti\\n\"; exit 7;";

// Output of the terminal's master side until the slave side is closed.
std::string drain(int master) {
  std::string seen;
  char buffer[512];
  for (;;) {
    pollfd wait{master, POLLIN, 0};
    if (poll(&wait, 1, 30000) <= 0) break;
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once no process holds the slave side
    seen.append(buffer, static_cast<size_t>(n));
  }
  return seen;
}

TEST(DelegateCgroupTest, TheCommandGetsNoHoldOfRootsTerminal) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "delegating needs root";
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no unprivileged user on this machine";
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slavePath = ptsname(master);

  // Root's shell: a session whose controlling terminal and standard streams are the
  // pseudo-terminal, running the script.
  pid_t shell = fork();
  if (shell == 0) {
    setsid();
    int slave = open(slavePath.c_str(), O_RDWR);  // becomes the controlling terminal
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(120);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) close(slave);
    execl(CORDWELL_DELEGATE_CGROUP, CORDWELL_DELEGATE_CGROUP, "nobody", "/usr/bin/perl", "-e",
          kTerminalProbe, static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(shell, 0);
  const std::string seen = drain(master);
  int status = 0;
  ASSERT_EQ(waitpid(shell, &status, 0), shell);
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7) << seen;
  EXPECT_NE(seen.find("tty=refused take=refused sti=refused"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("zq"), std::string::npos) << "keystrokes reached root's terminal: " << seen;
}

TEST(DelegateCgroupTest, StandardStreamsAndTheExitStatusPassThrough) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "delegating needs root";
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no unprivileged user on this machine";
  RunResult run = runProgram({CORDWELL_DELEGATE_CGROUP, "nobody", "/bin/sh", "-c",
                              "cat; id -un >&2; exit 3"},
                             "through standard input\n");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "through standard input\n");
  EXPECT_EQ(run.err, "nobody\n");
}

// The pids a cgroup holds, empty when it is gone.
std::string processesOf(const std::string& cgroup) {
  std::ifstream file(cgroup + "/cgroup.procs");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Waits up to ten seconds for `done`.
template <typename Predicate>
bool eventually(Predicate done) {
  for (int round = 0; round < 500; ++round) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(DelegateCgroupTest, TheCgroupOfAnInvocationKilledBeforeItsEndGoesAtTheNextInvocation) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "delegating needs root";
  const passwd* user = getpwnam("nobody");
  if (user == nullptr) GTEST_SKIP() << "no unprivileged user on this machine";
  const auto mount = platform::cgroup2Mount();
  ASSERT_TRUE(mount.has_value());
  pid_t script = fork();
  if (script == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execl(CORDWELL_DELEGATE_CGROUP, CORDWELL_DELEGATE_CGROUP, "nobody", "/bin/sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(script, 0);
  const std::string host = mount->path + "/cordwell.gui-" + std::to_string(user->pw_uid) + "/host-" + std::to_string(script);
  ASSERT_TRUE(eventually([&] { return processesOf(host).find_first_of("0123456789") != std::string::npos; }));
  // The invocation killed, then what it ran: the empty cgroup stays behind it.
  kill(script, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(script, &status, 0), script);
  std::stringstream pids(processesOf(host));
  for (pid_t pid = 0; pids >> pid;) kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return processesOf(host).empty() && access(host.c_str(), F_OK) == 0; })) << host;

  RunResult next = runProgram({CORDWELL_DELEGATE_CGROUP, "nobody", "/bin/true"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(access(host.c_str(), F_OK), 0) << host << " is left";
}

}  // namespace
}  // namespace cordwell::test
