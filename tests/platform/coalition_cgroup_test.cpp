// Coalition candidates read from a real cgroup, and from every process when it is gone.
#include "platform/coalition_cgroup.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "ownership/test_processes.h"
#include "platform/cgroup_mount.h"
#include "support/process_helpers.h"

namespace cordwell::platform {
namespace {

using test::Child;

std::vector<int> sorted(std::vector<int> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST(CoalitionCgroupTest, CandidatesAreTheCgroupsOwnProcesses) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  test::becomeSubreaper();
  test::TestCgroup cgroup;
  ASSERT_FALSE(cgroup.path.empty());
  Child first = test::spawnSleeper(cgroup.procs());
  Child second = test::spawnSleeper(cgroup.procs());

  CgroupCoalition coalition;
  ASSERT_TRUE(cgroupCoalitionOf(first.pid, coalition));
  EXPECT_EQ(coalition.cgroupId, cgroup.id());
  EXPECT_EQ(coalition.device, cgroup2Mount()->device);

  std::vector<int> candidates;
  ASSERT_TRUE(coalitionCandidates(coalition, candidates));
  EXPECT_EQ(sorted(candidates), sorted({first.pid, second.pid}));

  errno = 0;
  pid_t pid = first.pid;
  first.killAndReap();
  EXPECT_FALSE(cgroupCoalitionOf(pid, coalition));
  EXPECT_EQ(errno, ESRCH);

  // A removed cgroup is never found again: every process becomes a candidate.
  test::TestCgroup removed;
  CgroupCoalition secondCoalition{removed.id(), coalition.device};
  removed.remove();
  ASSERT_TRUE(coalitionCandidates(secondCoalition, candidates));
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), getpid()), candidates.end());
}

}  // namespace
}  // namespace cordwell::platform
