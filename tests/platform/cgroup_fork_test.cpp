// A child started straight into a cgroup: it runs nowhere else, and a descriptor that
// names no cgroup makes no child at all.
#include "platform/cgroup_fork.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "ownership/test_processes.h"
#include "platform/cgroup_mount.h"
#include "support/process_helpers.h"
#include "support/temp_dir.h"

namespace cordwell::platform {
namespace {

// The cgroup the child saw itself in as its very first step, read back through a pipe.
std::string firstCgroupOfChild(int cgroupDirectory) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  pid_t child = forkIntoCgroup(cgroupDirectory);
  if (child == 0) {
    char line[512];
    int fd = open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : read(fd, line, sizeof line);
    if (n > 0 && write(report[1], line, static_cast<size_t>(n)) != n) _exit(1);
    _exit(0);
  }
  close(report[1]);
  std::string seen;
  char buffer[512];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  if (child < 0) return "no child: " + std::string(strerror(errno));
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed";
  }
  return seen;
}

TEST(CgroupForkTest, ChildStartsInsideTheCgroup) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  test::TestCgroup cgroup;
  ASSERT_FALSE(cgroup.path.empty());
  int directory = openCgroupDirectory(cgroup.path);
  ASSERT_GE(directory, 0);
  std::string relative = cgroup.path.substr(cgroup2Mount()->path.size());
  // The unified hierarchy's line: "0::<path>".
  EXPECT_NE(firstCgroupOfChild(directory).find("0::" + relative + "\n"), std::string::npos);
  EXPECT_TRUE(cgroup.pids().empty());  // it has gone, and nothing else was placed there
  EXPECT_EQ(cgroupOf(getpid()).find(relative), std::string::npos);  // the caller stays
  close(directory);
}

TEST(CgroupForkTest, NoChildWithoutACgroup) {
  test::TempDir plain;
  int notCgroup = open(plain.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(notCgroup, 0);
  for (int fd : {notCgroup, -1}) {
    errno = 0;
    EXPECT_EQ(forkIntoCgroup(fd), -1) << fd;
    EXPECT_NE(errno, 0);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child to reap
  }
  close(notCgroup);
  EXPECT_EQ(openCgroupDirectory(plain.path() + "/absent"), -1);
}

}  // namespace
}  // namespace cordwell::platform
