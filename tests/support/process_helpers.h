#pragma once
// What the tests share: running the real binaries and skipping where the machine lacks
// a writable cgroup2 hierarchy (a failure instead of a skip when the build requires it).
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cordwell::test {

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] an absolute path) with stdin from `input`, collecting both
// output streams, and waits for it.
RunResult runProgram(const std::vector<std::string>& argv, const std::string& input = "");

// Runs the built Cordwell with these arguments after argv[0].
RunResult runCordwell(const std::vector<std::string>& arguments, const std::string& input = "");

// The parent and the session of a process, from /proc/<pid>/stat; -1 when it is gone.
int parentOf(int pid);
int sessionOf(int pid);

// Writes `text` into an existing file such as a cgroup's control file, in one write.
bool writeCgroupFile(const std::string& path, const std::string& text);

// True when cgroups can be made under the cgroup2 mount.
bool cgroupsWritable();

}  // namespace cordwell::test

// Skips the test (or fails it, in builds that require cgroups) when none can be made.
#define CORDWELL_REQUIRE_CGROUPS_OR_SKIP()                                                  \
  do {                                                                                      \
    if (!::cordwell::test::cgroupsWritable()) {                                             \
      if (CORDWELL_REQUIRE_CGROUPS) FAIL() << "this build requires a writable cgroup2 tree"; \
      GTEST_SKIP() << "no writable cgroup2 hierarchy on this machine";                      \
    }                                                                                       \
  } while (0)
