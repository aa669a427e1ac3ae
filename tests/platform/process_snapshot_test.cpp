// The quick read of a process that the ownership samples use, against the full reads it
// stands in for, on real processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "platform/coalition/coalition_cgroup.h"
#include "platform/coalition/process_snapshot.h"
#include "platform/process/process_info.h"
#include "platform/process/process_path.h"
#include "platform/process/read_process_token.h"
#include "support/process_helpers.h"
#include "support/temp_dir.h"
#include "support/test_processes.h"

namespace cordwell::platform {
namespace {

using test::Child;

// One process read through the batch form, as the ownership samples read many.
SnapshotResult readProcessSnapshot(int pid, ProcessSnapshot& out) {
  std::vector<SnapshotRead> read;
  readProcessSnapshots({pid}, read);
  if (read[0].result != SnapshotResult::gone && read[0].result != SnapshotResult::unsettled) {
    out = std::move(read[0].snapshot);
  }
  return read[0].result;
}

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

    ProcessToken token;
    ASSERT_EQ(processTokenOf(pid, token), 0);
    EXPECT_EQ(snapshot.token, token);
    ProcessInfo info;
    ASSERT_TRUE(processInfo(pid, info));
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

// What a read keeps for the next one (the pidfd, open /proc files, the start time) follows
// the process: a new executable after an exec is seen, and once the process has been
// reaped its pid reads as gone, never as what was kept.
TEST(ProcessSnapshotTest, WhatIsKeptFollowsTheProcessThroughAnExecAndItsEnd) {
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  pid_t child = fork();
  if (child == 0) {
    char byte;
    if (read(go[0], &byte, 1) == 1) execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(go[0]);
  ProcessSnapshot before;
  ASSERT_EQ(readProcessSnapshot(child, before), SnapshotResult::read);
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(before.imagePath, self);

  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  std::string sleepPath = std::filesystem::canonical("/bin/sleep").string();
  ProcessSnapshot after;
  for (int i = 0; i < 500 && after.imagePath != sleepPath; ++i) {
    ASSERT_EQ(readProcessSnapshot(child, after), SnapshotResult::read);
    usleep(10000);
  }
  EXPECT_EQ(after.imagePath, sleepPath);
  EXPECT_EQ(after.token, before.token);  // the same instance: an exec keeps the version word
  EXPECT_EQ(after.startSeconds, before.startSeconds);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ProcessSnapshot gone;
  EXPECT_EQ(readProcessSnapshot(child, gone), SnapshotResult::gone);
}


// Many processes read together, more than are kept open at once and across several
// batches, with exits among them that happen after the kept entries were made: each
// still reads as its own process, and only the exited ones as gone.
TEST(ProcessSnapshotTest, ABatchLargerThanWhatIsKeptReadsEveryProcessAsItIs) {
  test::becomeSubreaper();
  std::vector<Child> children;
  std::vector<int> pids;
  for (int i = 0; i < 80; ++i) {
    children.push_back(test::spawnSleeper());
    ASSERT_GT(children.back().pid, 0);
    pids.push_back(children.back().pid);
  }
  pids.push_back(0);  // names no process
  std::vector<SnapshotRead> reads;
  readProcessSnapshots(pids, reads);
  ASSERT_EQ(reads.size(), pids.size());
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(reads[i].result, SnapshotResult::read) << i;
    EXPECT_EQ(reads[i].snapshot.token.pid(), pids[i]) << i;
  }
  EXPECT_EQ(reads.back().result, SnapshotResult::gone);

  // Every third one ends: some stay zombies, some are reaped.
  for (size_t i = 0; i < children.size(); i += 3) {
    kill(children[i].pid, SIGKILL);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(children[i].pid), &info, WEXITED | WNOWAIT);
    if (i % 2 == 0) children[i].killAndReap();
  }
  readProcessSnapshots(pids, reads);
  for (size_t i = 0; i < children.size(); ++i) {
    SnapshotResult expected = i % 3 == 0 ? SnapshotResult::gone : SnapshotResult::read;
    EXPECT_EQ(reads[i].result, expected) << i;
    if (expected == SnapshotResult::read) {
      EXPECT_EQ(reads[i].snapshot.token.pid(), pids[i]) << i;
    }
  }
}

// With a descriptor limit that leaves room for fewer kept processes than there are, the
// reads still prove every process as what it is, only without keeping them all; the
// descriptors stay within the limit. The exit status of a process that starts with it.
constexpr rlim_t kLowDescriptorLimit = 900;  // room for about a hundred kept processes

[[noreturn]] void readManyUnderALowDescriptorLimit() {
  struct rlimit files {};
  files.rlim_cur = kLowDescriptorLimit;
  files.rlim_max = kLowDescriptorLimit;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(2);
  test::becomeSubreaper();
  std::vector<Child> children;
  std::vector<int> pids;
  for (int i = 0; i < 150; ++i) {
    children.push_back(test::spawnSleeper());
    if (children.back().pid <= 0) _exit(3);
    pids.push_back(children.back().pid);
  }
  bool every = true;
  for (int round = 0; round < 3; ++round) {
    std::vector<SnapshotRead> reads;
    readProcessSnapshots(pids, reads);
    for (size_t i = 0; i < pids.size(); ++i) {
      every = every && reads[i].result == SnapshotResult::read &&
              reads[i].snapshot.token.pid() == pids[i];
    }
  }
  bool bounded = test::openDescriptorCount() < static_cast<int>(kLowDescriptorLimit);
  children.clear();
  _exit(every && bounded ? 0 : 1);
}

TEST(ProcessSnapshotDeathTest, PastTheDescriptorBoundEveryProcessIsStillReadAsItIs) {
  // Run afresh, so that the bound is taken from the low limit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(readManyUnderALowDescriptorLimit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cordwell::platform
