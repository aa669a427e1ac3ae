// The owned-process commands, driven through the real binary as the host drives them.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ownership/identity.h"
#include "support/process_helpers.h"
#include "support/temp_dir.h"
#include "support/test_processes.h"

namespace cordwell {
namespace {

using nlohmann::json;
using test::Child;

// Tests compare whole objects, so a reply that also carried a pid, start or path would not equal
// this. Key order does not matter to the comparison.
const json goneLine = {{"matches", false}, {"ok", true}, {"running", false}};

// Turns a run's output into a value to compare, after checking its framing: the first newline must
// also be the last character. "{}\n" passes (position 2, size 3), while "a\nb\n" fails (1 against
// 3).
json lineOf(const test::RunResult& run) {
  EXPECT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "exactly one line: " << run.out;
  EXPECT_TRUE(run.err.empty());
  // With exceptions off, malformed text gives a discarded value, which equals no expected object,
  // so the caller's comparison fails instead of the test throwing.
  return json::parse(run.out, nullptr, false);
}

// Reads the identity in this process through identityFor, giving the tests values to hold against
// what the binary reports.
Identity identityOf(pid_t pid) {
  Identity identity;
  EXPECT_EQ(identityFor(pid, identity), live);
  return identity;
}

// Builds the whole reply for a process that is there. A mismatch changes only "matches"; "ok" and
// "running" stay true. The pid is a JSON number but startTicks is a string, and the two kinds
// never compare equal.
json reportFor(pid_t pid, const Identity& identity, bool matches) {
  return {{"ok", true},
          {"running", true},
          {"matches", matches},
          {"pid", pid},
          {"startTicks", identity.startTicks},
          {"imagePath", identity.imagePath}};
}

TEST(OwnedProcessTest, InspectReportsTheRealIdentity) {
  Child child = test::spawnSleeper();
  Identity identity = identityOf(child.pid);
  std::string pid = std::to_string(child.pid);

  // With no start or path to compare, the reply still says "matches": true.
  test::RunResult alone = test::runCordwell({"--inspect-process", pid});
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(lineOf(alone), reportFor(child.pid, identity, true));

  test::RunResult matching =
      test::runCordwell({"--inspect-process", pid, identity.startTicks, identity.imagePath});
  EXPECT_EQ(matching.status, 0);
  EXPECT_EQ(lineOf(matching), reportFor(child.pid, identity, true));

  // Only the path differs here, and the reply must carry the real path, not the one passed in.
  test::RunResult otherPath =
      test::runCordwell({"--inspect-process", pid, identity.startTicks, "/usr/bin/other"});
  EXPECT_EQ(otherPath.status, 0);
  EXPECT_EQ(lineOf(otherPath), reportFor(child.pid, identity, false));
}

TEST(OwnedProcessTest, GonePidIsReportedGoneInEveryMode) {
  Child child = test::spawnSleeper();
  // Must be read before the kill: afterwards there is no live process to take the start and path
  // from.
  Identity identity = identityOf(child.pid);
  std::string pid = std::to_string(child.pid);
  child.killAndReap();
  for (const char* mode : {"--inspect-process", "--suspend-owned-process", "--stop-owned-process"}) {
    test::RunResult run = test::runCordwell({mode, pid, identity.startTicks, identity.imagePath});
    EXPECT_EQ(run.status, 0) << mode;
    EXPECT_EQ(lineOf(run), goneLine) << mode;
  }
}

TEST(OwnedProcessTest, PidNowHeldByAThreadIsGoneInEveryMode) {
  test::ThreadId thread;
  std::string pid = std::to_string(thread.id());
  test::RunResult alone = test::runCordwell({"--inspect-process", pid});
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(lineOf(alone), goneLine);
  for (const char* mode : {"--inspect-process", "--suspend-owned-process", "--stop-owned-process"}) {
    // Start and path are filler to complete the argument list. The answer must be gone, not a
    // mismatch.
    test::RunResult run = test::runCordwell({mode, pid, "1", "/bin/sleep"});
    EXPECT_EQ(run.status, 0) << mode;
    EXPECT_EQ(lineOf(run), goneLine) << mode;
  }
}

TEST(OwnedProcessTest, MismatchLeavesTheProcessAloneAndReportsItsRealValues) {
  Child child = test::spawnSleeper();
  Identity identity = identityOf(child.pid);
  std::string pid = std::to_string(child.pid);
  std::string wrongStart = std::to_string(std::stoull(identity.startTicks) + 10000);
  // Each case spoils one value. The leading space leaves the number itself unchanged, so it
  // matches only if the start is compared as a number and not as exact text; it must count as a
  // mismatch (status 0), not as a malformed argument (status 2).
  struct Case {
    std::string start, path;
  } cases[] = {{wrongStart, identity.imagePath},
               {identity.startTicks, identity.imagePath + "x"},
               {" " + identity.startTicks, identity.imagePath}};
  // All six runs share one child, so a run that wrongly killed it would also spoil the reports
  // after it.
  for (const char* mode : {"--suspend-owned-process", "--stop-owned-process"}) {
    for (const Case& c : cases) {
      test::RunResult run = test::runCordwell({mode, pid, c.start, c.path});
      EXPECT_EQ(run.status, 0) << mode;
      EXPECT_EQ(lineOf(run), reportFor(child.pid, identity, false)) << mode;
    }
  }
  // Neither stopped nor killed.
  EXPECT_EQ(identityOf(child.pid).token, identity.token);
  EXPECT_TRUE(test::runningFreely(child.pid));
}

TEST(OwnedProcessTest, SuspendLeavesAMatchingProcessStopped) {
  Child child = test::spawnSleeper();
  Identity identity = identityOf(child.pid);
  test::RunResult run = test::runCordwell({"--suspend-owned-process", std::to_string(child.pid),
                                           identity.startTicks, identity.imagePath});
  EXPECT_EQ(run.status, 0);
  // "running" stays true for a process just suspended: it means present, not executing.
  EXPECT_EQ(lineOf(run), reportFor(child.pid, identity, true));
  ASSERT_TRUE(test::waitStopped(child.pid));
  EXPECT_EQ(test::stateOf(child.pid), 'T');
}

TEST(OwnedProcessTest, StopKillsAMatchingProcessAndWaitsForIt) {
  Child child = test::spawnSleeper();
  Identity identity = identityOf(child.pid);
  // Left unreaped by its parent, the killed process stays a zombie: that counts as gone.
  test::RunResult run = test::runCordwell({"--stop-owned-process", std::to_string(child.pid),
                                           identity.startTicks, identity.imagePath});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(lineOf(run), goneLine);
  // The wait status is still here to collect because only the parent can reap the child. It shows
  // that SIGKILL ended it, which the gone reply alone does not.
  int status = child.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(OwnedProcessTest, ProcessOfAnotherUserIsUnconfirmedAndUntouched) {
  const test::Credentials nobody{65534, 65534, 65534, 65534};
  Child child = test::spawn({"/bin/sleep", "1000"}, &nobody);
  std::string pid = std::to_string(child.pid);
  for (const char* mode : {"--inspect-process", "--suspend-owned-process", "--stop-owned-process"}) {
    test::RunResult run = test::runCordwell({mode, pid, "1", "/bin/sleep"});
    EXPECT_EQ(run.status, 1) << mode;
    // Unconfirmed is an answer of its own: status 1 and a code, with no "running" or "matches"
    // that a caller could take for gone or mismatched.
    EXPECT_EQ(lineOf(run), json({{"code", "PROCESS_STATE_UNCONFIRMED"}, {"ok", false}}));
  }
  EXPECT_TRUE(test::runningFreely(child.pid));
}

TEST(OwnedProcessTest, PathThatIsNotUtf8IsUnconfirmed) {
  Child child;
  {
    test::TempDir dir;
    // The byte 0xff occurs in no valid UTF-8 text, and JSON strings are UTF-8.
    std::string program = dir / "sleep\xff";
    std::filesystem::copy_file("/bin/sleep", program);
    child = test::spawn({program, "1000"});
  }
  ASSERT_GT(child.pid, 0);
  test::RunResult run = test::runCordwell({"--inspect-process", std::to_string(child.pid)});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(lineOf(run), json({{"code", "PROCESS_STATE_UNCONFIRMED"}, {"ok", false}}));
}

TEST(OwnedProcessTest, MalformedArgumentsAreRefusedSilently) {
  Child child = test::spawnSleeper();
  std::string pid = std::to_string(child.pid);
  // The first three have a valid pid but the wrong number of values: suspend and stop need pid,
  // start and path, while inspect takes the pid alone or all three. The rest have a bad pid: zero,
  // trailing text, and 2147483648, one above the largest signed 32-bit value.
  std::vector<std::vector<std::string>> refused = {
      {"--suspend-owned-process", pid},
      {"--stop-owned-process", pid, "1"},
      {"--inspect-process", pid, "1"},
      {"--inspect-process", "0"},
      {"--inspect-process", "12x"},
      {"--inspect-process", "2147483648"},
  };
  for (const auto& arguments : refused) {
    test::RunResult run = test::runCordwell(arguments);
    EXPECT_EQ(run.status, 2) << arguments.size();
    EXPECT_TRUE(run.out.empty());
  }
  // The first three refused commands named this child, so acting on an incomplete request would
  // show here.
  EXPECT_TRUE(test::runningFreely(child.pid));
}

}  // namespace
}  // namespace cordwell
