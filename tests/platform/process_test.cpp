// The platform's process services on real processes: run state and start time, tokens,
// executable paths and signals addressed by token.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/process/pidfd_signal.h"
#include "platform/process/process_info.h"
#include "platform/process/process_path.h"
#include "platform/process/read_process_token.h"
#include "support/temp_dir.h"
#include "support/test_processes.h"

namespace cordwell::platform {
namespace {

using test::Child;

// Runs the process services against real children and checks their answers against /proc, the
// credentials given at spawn, or wait status. Most tests take a token with processTokenOf() while
// the child lives, then hand it to signalByToken() or executablePath(), which must refuse it once
// it no longer matches a live process. Failure comes in two forms: processTokenOf() returns the
// error number, while the other calls return false or -1 and set errno, so errno is cleared before
// many of them. procNumber() supplies the expected login and session ids; an unset id reads as
// 4294967295, which survives the cast to 32 bits.
uint32_t procNumber(pid_t pid, const char* leaf) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/" + leaf);
  uint64_t value = 0;
  file >> value;
  return static_cast<uint32_t>(value);
}

TEST(ProcessInfoTest, StatusUserAndStartOfRealProcesses) {
  uint64_t before = test::wallMicroseconds();
  const test::Credentials other{4001, 4002, 5001, 5002};
  Child sleeper = test::spawn({"/bin/sleep", "1000"}, &other);
  ProcessInfo info;
  ASSERT_TRUE(processInfo(sleeper.pid, info));
  EXPECT_EQ(info.euid, 4002u);
  EXPECT_LT(info.startMicroseconds, 1000000u);
  uint64_t start = info.startSeconds * 1000000 + info.startMicroseconds;
  // The start may appear up to 1.1 s before the spawn, which leaves room for a coarse start clock:
  // with before at 10,000,000, a start of 8,900,000 still passes.
  EXPECT_GE(start + 1'100'000, before);
  EXPECT_LE(start, test::wallMicroseconds());

  kill(sleeper.pid, SIGSTOP);
  // Stopping is asynchronous, so reading the status right after kill() could still find the child
  // running.
  ASSERT_TRUE(test::waitStopped(sleeper.pid));
  ASSERT_TRUE(processInfo(sleeper.pid, info));
  EXPECT_EQ(info.status, statusStopped);

  Child zombie = test::spawnZombie();
  ASSERT_TRUE(processInfo(zombie.pid, info));
  EXPECT_EQ(info.status, statusZombie);

  pid_t pid = zombie.pid;
  zombie.reap();
  errno = 0;
  EXPECT_FALSE(processInfo(pid, info));
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessInfoTest, ProcessWhoseMainThreadExitedIsStillThere) {
  Child child = test::spawnWithoutMainThread();
  ProcessInfo info;
  ASSERT_TRUE(processInfo(child.pid, info));
  // Linux shows an exited main thread as a zombie while other threads run on, so that thread's
  // state alone would give the wrong answer here.
  EXPECT_NE(info.status, statusZombie);
  ProcessToken token;
  EXPECT_EQ(processTokenOf(child.pid, token), 0);
  std::string path;
  EXPECT_TRUE(executablePath(token, path));  // from the thread that is left
  EXPECT_EQ(path, test::resolved("/proc/self/exe"));
  EXPECT_EQ(signalByToken(token, SIGKILL), 0);
  int status = child.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ProcessTokenTest, WordsComeFromTheProcessCredentials) {
  const test::Credentials other{4001, 4002, 5001, 5002};
  Child child = test::spawn({"/bin/sleep", "1000"}, &other);
  ProcessToken token;
  ASSERT_EQ(processTokenOf(child.pid, token), 0);
  EXPECT_EQ(token.words[0], procNumber(child.pid, "loginuid"));
  EXPECT_EQ(token.words[1], 4002u);
  EXPECT_EQ(token.words[2], 5002u);
  // Real ids follow the effective ones: 4002 and 5002 come first, then 4001 and 5001.
  EXPECT_EQ(token.words[3], 4001u);
  EXPECT_EQ(token.words[4], 5001u);
  EXPECT_EQ(token.pid(), child.pid);
  EXPECT_EQ(token.words[6], procNumber(child.pid, "sessionid"));

  ProcessToken again;
  ASSERT_EQ(processTokenOf(child.pid, again), 0);
  EXPECT_EQ(again, token);
}

TEST(ProcessTokenTest, ZombieAndGoneProcessesHaveNoTask) {
  Child zombie = test::spawnZombie();
  ProcessToken token;
  // A zombie still has process info, with statusZombie, but yields no token even before it is
  // reaped.
  EXPECT_EQ(processTokenOf(zombie.pid, token), ESRCH);
  errno = 0;
  EXPECT_FALSE(openTask(zombie.pid));
  EXPECT_EQ(errno, ESRCH);
  pid_t pid = zombie.pid;
  zombie.reap();
  EXPECT_EQ(processTokenOf(pid, token), ESRCH);
}

TEST(SignalByTokenTest, ReachesOnlyTheInstanceTheTokenNames) {
  Child child = test::spawnSleeper();
  ProcessToken token;
  ASSERT_EQ(processTokenOf(child.pid, token), 0);

  for (size_t word : {0u, 1u, 6u, 7u}) {
    ProcessToken altered = token;
    // Flipping the lowest bit always gives a different value, for example 4002 becomes 4003, so a
    // single wrong word must be enough for refusal.
    altered.words[word] ^= 1;
    errno = 0;
    EXPECT_EQ(signalByToken(altered, SIGSTOP), -1) << word;
    EXPECT_EQ(errno, ESRCH);
  }
  // An error return alone would not prove that no SIGSTOP was delivered.
  EXPECT_TRUE(test::runningFreely(child.pid));

  EXPECT_EQ(signalByToken(token, SIGSTOP), 0);
  EXPECT_TRUE(test::waitStopped(child.pid));
  kill(child.pid, SIGKILL);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so the pid still belongs to a zombie
  // when the token is tried.
  waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT);
  errno = 0;
  EXPECT_EQ(signalByToken(token, SIGKILL), -1);  // a zombie
  EXPECT_EQ(errno, ESRCH);
}

TEST(ExecutablePathTest, RealPathOnlyWhileTheFileAndTheInstanceExist) {
  Child child = test::spawnSleeper();
  ProcessToken token;
  ASSERT_EQ(processTokenOf(child.pid, token), 0);
  std::string path;
  ASSERT_TRUE(executablePath(token, path));
  EXPECT_EQ(path, test::resolved("/bin/sleep"));

  ProcessToken altered = token;
  altered.words[7] ^= 1;
  errno = 0;
  EXPECT_FALSE(executablePath(altered, path));
  EXPECT_EQ(errno, ESRCH);

  Child deleted = test::spawnDeletedSleeper();
  ASSERT_EQ(processTokenOf(deleted.pid, token), 0);
  errno = 0;
  // The process is alive but its file is gone, hence ENOENT; after the kill below, the same token
  // gives ESRCH instead.
  EXPECT_FALSE(executablePath(token, path));
  EXPECT_EQ(errno, ENOENT);

  deleted.killAndReap();
  errno = 0;
  EXPECT_FALSE(executablePath(token, path));
  EXPECT_EQ(errno, ESRCH);
}

TEST(PidFdTest, DescriptorsKeptForSampledProcessesStayFew) {
  int before = test::openDescriptorCount();
  std::vector<Child> children;
  std::vector<ProcessToken> tokens;
  for (int i = 0; i < 100; ++i) {
    children.push_back(test::spawnSleeper());
    ProcessToken token;
    ASSERT_EQ(processTokenOf(children.back().pid, token), 0);
    tokens.push_back(token);
  }
  // One descriptor kept per child would add 100 and break this bound.
  EXPECT_LE(test::openDescriptorCount(), before + 64);
  // Read again, every one of them is still itself, and gone once it has ended.
  for (size_t i = 0; i < children.size(); ++i) {
    ProcessToken again;
    ASSERT_EQ(processTokenOf(children[i].pid, again), 0);
    EXPECT_EQ(again, tokens[i]);
  }
  // Ends the 50 children at even indexes and leaves the other 50 running, so the last count covers
  // a mix of live and ended processes.
  for (size_t i = 0; i < children.size(); i += 2) {
    pid_t pid = children[i].pid;
    children[i].killAndReap();
    ProcessToken after;
    EXPECT_EQ(processTokenOf(pid, after), ESRCH);
  }
  EXPECT_LE(test::openDescriptorCount(), before + 64);
}

}  // namespace
}  // namespace cordwell::platform
