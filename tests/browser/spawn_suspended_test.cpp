// Spawning suspended, on real processes: the fake browser is stopped before its first
// instruction, receives exactly descriptors 0 to 4, and a program that cannot be run
// leaves nothing behind.
#include "platform/sandbox/spawn_suspended.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_browser_record.h"
#include "support/temp_dir.h"

namespace cordwell {
namespace {

using test::BrowserRecord;

std::string descriptorTarget(int pid, int fd) {
  char target[256];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

std::string descriptorTarget(int fd) { return descriptorTarget(getpid(), fd); }

// Kills and reaps a spawned process when the test ends, also when it ends early.
struct Spawned {
  int pid = -1;
  ~Spawned() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

// Puts `fd` at exactly `target` in this process (close-on-exec, as the agent's pipe ends
// are) and returns what was there before, moved aside, or -1.
struct Placed {
  int target;
  int saved;
};
Placed placeAt(int fd, int target) {
  int saved = fcntl(target, F_DUPFD_CLOEXEC, 100);
  if (fd != target) {
    dup3(fd, target, O_CLOEXEC);
    close(fd);
  }
  return {target, saved};
}
void restore(const Placed& placed) {
  if (placed.saved >= 0) {
    dup3(placed.saved, placed.target, O_CLOEXEC);
    close(placed.saved);
  } else {
    close(placed.target);
  }
}

// Where the pipe ends sit in the spawning process before the spawn.
struct Layout {
  const char* name;
  int inputReadAt;   // -1: wherever pipe2 put it
  int outputWriteAt;
};

class SpawnSuspended : public ::testing::TestWithParam<Layout> {};

TEST_P(SpawnSuspended, StopsBeforeRunningAndHandsOverExactlyZeroToFour) {
  const Layout& layout = GetParam();
  signal(SIGPIPE, SIG_IGN);  // a pipe without its reader fails the test, not the program
  test::TempDir dir;
  std::string record = dir / "record";
  int input[2], output[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  // Move the agent's ends aside first so that placing the browser's ends cannot hit them.
  int agentWrite = fcntl(input[1], F_DUPFD_CLOEXEC, 50);
  int agentRead = fcntl(output[0], F_DUPFD_CLOEXEC, 50);
  close(input[1]);
  close(output[0]);
  std::vector<Placed> placed;
  int browserRead = input[0], browserWrite = output[1];
  if (layout.inputReadAt >= 0) {
    // Park the other end out of the way so that placing one cannot clobber the other.
    browserWrite = fcntl(browserWrite, F_DUPFD_CLOEXEC, 60);
    close(output[1]);
    placed.push_back(placeAt(browserRead, layout.inputReadAt));
    browserRead = layout.inputReadAt;
    placed.push_back(placeAt(browserWrite, layout.outputWriteAt));
    browserWrite = layout.outputWriteAt;
  }
  std::string inputPipe = descriptorTarget(browserRead);
  std::string outputPipe = descriptorTarget(browserWrite);

  std::vector<std::string> argv{CORDWELL_FIXTURE_FAKE_BROWSER, "--record=" + record, "spelled As Given"};
  long long beforeSpawn = test::bootNanoseconds();
  int pid = platform::spawnSuspended(argv[0], argv, {browserRead, browserWrite, {}});
  int spawnError = errno;
  for (auto it = placed.rbegin(); it != placed.rend(); ++it) restore(*it);
  if (layout.inputReadAt < 0) {
    close(browserRead);
    close(browserWrite);
  }
  ASSERT_GT(pid, 0) << strerror(spawnError);
  Spawned spawned{pid};

  // Stopped, in this process group, and nothing of main() has run.
  EXPECT_EQ(test::processState(pid), 'T');
  EXPECT_EQ(getpgid(pid), getpgrp());
  EXPECT_EQ(descriptorTarget(pid, 0), "/dev/null");
  EXPECT_EQ(descriptorTarget(pid, 1), "/dev/null");
  EXPECT_EQ(descriptorTarget(pid, 2), "/dev/null");
  EXPECT_EQ(descriptorTarget(pid, 3), inputPipe);
  EXPECT_EQ(descriptorTarget(pid, 4), outputPipe);
  usleep(200 * 1000);  // room to misbehave: a running image would write its record now
  EXPECT_FALSE(test::readRecord(record).present);
  long long beforeResume = test::bootNanoseconds();

  ASSERT_EQ(kill(pid, SIGCONT), 0);
  BrowserRecord seen = test::waitForRecord(record);
  ASSERT_TRUE(seen.present);
  EXPECT_GT(seen.startedNs, beforeResume);
  EXPECT_GT(beforeResume, beforeSpawn);
  EXPECT_EQ(seen.arguments, argv);
  EXPECT_EQ(seen.descriptors, (std::vector<int>{0, 1, 2, 3, 4}));

  // Descriptor 3 reaches descriptor 4 through the fake browser.
  const char message[] = "{\"id\":1}";
  ASSERT_EQ(write(agentWrite, message, sizeof message), static_cast<ssize_t>(sizeof message));
  char echoed[sizeof message] = {};
  size_t got = 0;
  while (got < sizeof message) {
    pollfd readable{agentRead, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 20000), 1) << "no echo";
    ssize_t n = read(agentRead, echoed + got, sizeof message - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(std::string(echoed, got), std::string(message, sizeof message));

  // Closing the input ends the fake browser.
  close(agentWrite);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int reaped;
  while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(reaped, pid) << "still running after its input closed";
  spawned.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(agentRead);
}

INSTANTIATE_TEST_SUITE_P(
    PipeEnds, SpawnSuspended,
    ::testing::Values(Layout{"Anywhere", -1, -1}, Layout{"AlreadyInPlace", 3, 4},
                      Layout{"Swapped", 4, 3}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

TEST(SpawnSuspendedWithoutPipes, OnlyTheStandardStreamsReachTheImage) {
  test::TempDir dir;
  std::string record = dir / "record";
  // A descriptor of ours that is not close-on-exec must not leak either.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  std::vector<std::string> argv{CORDWELL_FIXTURE_FAKE_BROWSER, "--record=" + record};
  int pid = platform::spawnSuspended(argv[0], argv, {});
  close(leaky);
  ASSERT_GT(pid, 0);
  Spawned spawned{pid};
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  BrowserRecord seen = test::waitForRecord(record);
  EXPECT_EQ(seen.descriptors, (std::vector<int>{0, 1, 2}));
}

TEST(SpawnSuspendedFailure, ReportsTheExecErrorAndLeavesNoChild) {
  test::TempDir dir;
  std::string notExecutable = dir / "plain";
  test::writeFile(notExecutable, "#!/bin/sh\n", 0600);
  struct Case {
    std::string path;
    int error;
  } cases[] = {{dir / "missing", ENOENT}, {notExecutable, EACCES}, {dir.path(), EACCES}};
  int before = test::openDescriptorCount();
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(platform::spawnSuspended(c.path, {c.path}, {}), -1) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
  EXPECT_EQ(test::openDescriptorCount(), before);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace cordwell
