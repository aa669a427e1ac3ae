// A child forked into a cgroup is a member from its first instruction where the kernel
// allows clone3, and joins by itself where a seccomp profile refuses clone3 with ENOSYS
// (as container runtimes' profiles do): either way it runs in the cgroup.
#include "platform/cgroup/fork_into_cgroup.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/cgroup/cgroup_members.h"
#include "platform/cgroup/cgroup_mount.h"
#include "support/namespace_refusal.h"
#include "support/process_helpers.h"
#include "support/test_processes.h"

namespace cordwell::platform {
namespace {

// What a forked child reports: whether it was born in the cgroup, then its cgroup as
// /proc/self/cgroup names it once it has joined where it had to.
struct Outcome {
  bool forked = false;
  bool joined = false;
  std::string cgroup;
};

std::string ownCgroupLine() {
  std::ifstream file("/proc/self/cgroup");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return "";
}

// Runs the fork in a helper process, so that a filter installed for it stays there.
Outcome forkFromHelper(const std::string& cgroup, bool refuseClone3) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return {};
  pid_t helper = fork();
  if (helper == 0) {
    close(report[0]);
    if (refuseClone3 && !test::refuseNetworkNamespaces()) _exit(2);
    int directory = openCgroupDirectory(cgroup.c_str());
    int procs = openCgroupProcs(cgroup);
    bool joined = false;
    pid_t child = forkIntoCgroup(directory, joined);
    if (child == 0) {
      if (!joined && joinCgroup(procs) != 0) _exit(3);
      std::string line = std::string(joined ? "1" : "0") + ownCgroupLine();
      _exit(write(report[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 4);
    }
    int status = 0;
    _exit(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : 5);
  }
  close(report[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  waitpid(helper, &status, 0);
  Outcome outcome;
  outcome.forked = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !text.empty();
  if (outcome.forked) {
    outcome.joined = text[0] == '1';
    outcome.cgroup = text.substr(1);
  }
  return outcome;
}

TEST(ForkIntoCgroupTest, TheChildRunsInTheCgroupBornThereOrJoiningItself) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  test::TestCgroup cgroup;
  ASSERT_FALSE(cgroup.path.empty());
  const std::string relative = cgroup.path.substr(cgroup2Mount()->path.size());
  struct Case {
    const char* name;
    bool refuseClone3;
    bool bornThere;
  } cases[] = {
      {"clone3 allowed: born in the cgroup", false, true},
      {"clone3 refused with ENOSYS: forked, then joins", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = forkFromHelper(cgroup.path, c.refuseClone3);
    ASSERT_TRUE(outcome.forked);
    EXPECT_EQ(outcome.joined, c.bornThere);
    EXPECT_EQ(outcome.cgroup, relative);
  }
}

TEST(ForkIntoCgroupTest, ADescriptorThatIsNoCgroupFailsWithoutAChild) {
  // A bad descriptor is a fault to report, never a reason to fall back to a plain fork.
  bool joined = true;
  EXPECT_EQ(forkIntoCgroup(-1, joined), -1);
  EXPECT_EQ(errno, EBADF);
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
}

}  // namespace
}  // namespace cordwell::platform
