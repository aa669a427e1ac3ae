// The quick read of a process that the ownership samples use, against the full reads it
// stands in for, on real processes.
#include <unistd.h>

#include <gtest/gtest.h>

#include "ownership/test_processes.h"
#include "platform/coalition_cgroup.h"
#include "platform/process_info.h"
#include "platform/process_path.h"
#include "platform/process_snapshot.h"
#include "platform/process_token.h"
#include "support/process_helpers.h"

namespace cordwell::platform {
namespace {

using test::Child;

TEST(ProcessSnapshotTest, AgreesWithTheFullReads) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  test::TestCgroup cgroup;
  ASSERT_FALSE(cgroup.path.empty());
  const test::Credentials other{4001, 4002, 5001, 5002};
  struct Case {
    const char* what;
    Child child;
  } cases[] = {
      {"own sleeper in a cgroup", test::spawnSleeper(cgroup.procs())},
      {"another user's sleeper", test::spawn({"/bin/sleep", "1000"}, &other)},
      {"stopped sleeper", test::spawnSleeper()},
  };
  kill(cases[2].child.pid, SIGSTOP);
  ASSERT_TRUE(test::waitStopped(cases[2].child.pid));

  for (Case& entry : cases) {
    SCOPED_TRACE(entry.what);
    pid_t pid = entry.child.pid;
    ASSERT_GT(pid, 0);
    ProcessSnapshot snapshot;
    ASSERT_EQ(readProcessSnapshot(pid, snapshot), SnapshotResult::read);

    AuditToken token;
    ASSERT_EQ(auditTokenOf(pid, token), 0);
    EXPECT_EQ(snapshot.token, token);
    ProcessInfo info;
    ASSERT_TRUE(processInfo(pid, info));
    EXPECT_EQ(snapshot.status, info.status);
    EXPECT_EQ(snapshot.startSeconds, info.startSeconds);
    EXPECT_EQ(snapshot.startMicroseconds, info.startMicroseconds);
    std::string path;
    ASSERT_TRUE(executablePath(token, path));
    EXPECT_EQ(snapshot.imagePath, path);
    CgroupCoalition coalition;
    ASSERT_TRUE(cgroupCoalitionOf(pid, coalition));
    EXPECT_EQ(snapshot.cgroupId, coalition.cgroupId);
    EXPECT_EQ(snapshot.cgroupDevice, coalition.device);
  }
  ProcessSnapshot inCgroup;
  ASSERT_EQ(readProcessSnapshot(cases[0].child.pid, inCgroup), SnapshotResult::read);
  EXPECT_EQ(inCgroup.cgroupId, cgroup.id());
}

// Exited processes are gone; a process the quick read cannot prove (no executable link
// for its main thread, or a deleted executable) is left to the full reads.
TEST(ProcessSnapshotTest, ExitedOrDoubtfulProcessesAreNotRead) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  test::becomeSubreaper();
  Child zombie = test::spawnZombie();
  Child reaped = test::spawnSleeper();
  pid_t reapedPid = reaped.pid;
  reaped.killAndReap();
  Child withoutMainThread = test::spawnWithoutMainThread();
  Child deleted = test::spawnDeletedSleeper();
  struct Case {
    const char* what;
    pid_t pid;
    SnapshotResult expected;
  } cases[] = {
      {"zombie", zombie.pid, SnapshotResult::gone},
      {"reaped", reapedPid, SnapshotResult::gone},
      {"no such pid", 0, SnapshotResult::gone},
      {"main thread exited", withoutMainThread.pid, SnapshotResult::unsettled},
      {"deleted executable", deleted.pid, SnapshotResult::unsettled},
  };
  for (const Case& entry : cases) {
    ProcessSnapshot snapshot;
    snapshot.imagePath = "kept";
    EXPECT_EQ(readProcessSnapshot(entry.pid, snapshot), entry.expected) << entry.what;
    EXPECT_EQ(snapshot.imagePath, "kept") << entry.what;
  }
}

}  // namespace
}  // namespace cordwell::platform
