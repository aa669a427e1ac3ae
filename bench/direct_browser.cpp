/*
 * Forks a program onto a pair of pipes, optionally in a fresh cgroup and as another user, and
 * later tears it down. startDirect records each resource in the DirectBrowser as it gets it, so
 * endDirect must also follow a failed start, which may leave a cgroup or pipes behind.
 */
#include "direct_browser.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/cgroup/cgroup_kill.h"
#include "platform/cgroup/cgroup_members.h"
#include "platform/cgroup/cgroup_tree.h"

extern char** environ;

namespace cordwell::bench {
namespace {

constexpr int kWaitMs = 30000;

// The -1 marks a descriptor as closed or handed over, so endDirect skips it.
void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void becomeBrowser(char* const* argv, int procs, uid_t uid, gid_t gid, int input,
                                int output) {
  if (procs >= 0 && platform::joinCgroup(procs) != 0) _exit(126);
  // The uid goes last, after the cgroup is joined, because giving up root forfeits the right to
  // change groups.
  if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
                   setresuid(uid, uid, uid) != 0)) {
    _exit(126);
  }
  // Above 4 first, so that neither end is overwritten by the other's dup2.
  int high[2] = {fcntl(input, F_DUPFD_CLOEXEC, 10), fcntl(output, F_DUPFD_CLOEXEC, 10)};
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (high[0] < 0 || high[1] < 0 || null < 0) _exit(126);
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
  // dup2 clears close-on-exec, so 3 and 4 survive execve.
  if (dup2(high[0], 3) != 3 || dup2(high[1], 4) != 4) _exit(126);
  // Nothing else of this process (the benchmark's own output file) reaches the browser.
  syscall(SYS_close_range, 5, ~0U, 0);
  execve(argv[0], argv, environ);
  _exit(127);
}

}  // namespace

bool startDirect(const std::vector<std::string>& argv, uid_t uid, gid_t gid,
                 const std::string& cgroup, DirectBrowser& out) {
  int procs = -1;
  if (!cgroup.empty()) {
    if (platform::makeCgroup(cgroup) != 0) return false;
    out.cgroup = cgroup;
    procs = platform::openCgroupProcs(cgroup);
    if (procs < 0) return false;
  }
  // Built before the fork, since allocating is not async-signal-safe.
  std::vector<char*> pointers;
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0) {
    closeIfOpen(procs);
    return false;
  }
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    closeIfOpen(procs);
    return false;
  }
  out.pid = fork();
  if (out.pid == 0) becomeBrowser(pointers.data(), procs, uid, gid, input[0], output[1]);
  // Without closing the child's ends here, reading the output would never reach end of file.
  close(input[0]);
  close(output[1]);
  closeIfOpen(procs);
  out.input = input[1];
  out.output = output[0];
  // True means only that fork succeeded; a failed setup or exec shows up as end of file on the
  // output.
  return out.pid > 0;
}

void endDirect(DirectBrowser& browser) {
  closeIfOpen(browser.input);
  closeIfOpen(browser.output);
  if (!browser.cgroup.empty()) {
    platform::killCgroup(browser.cgroup);
    platform::waitCgroupEmpty(browser.cgroup, kWaitMs);
  } else if (browser.pid > 0) {
    kill(browser.pid, SIGKILL);
  }
  // Killing leaves a zombie until this wait.
  if (browser.pid > 0) waitpid(browser.pid, nullptr, 0);
  browser.pid = -1;
  if (!browser.cgroup.empty()) platform::removeCgroup(browser.cgroup, kWaitMs);
  browser.cgroup.clear();
}

}  // namespace cordwell::bench
