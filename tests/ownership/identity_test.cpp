// Process identity on real processes: live, gone, zombie, another user's, and a pid
// taken over by a new process.
#include "ownership/identity.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process/pidfd_signal.h"
#include "support/test_processes.h"

namespace cordwell {
namespace {

using test::Child;

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const test::Credentials nobody{65534, 65534, 65534, 65534};

// The proved identity of a sleeper that has then been killed and reaped.
Identity identityOfEndedSleeper() {
  Child child = test::spawnSleeper();
  Identity identity;
  EXPECT_EQ(identityFor(child.pid, identity), live);
  return identity;
}

TEST(IdentityTest, LiveChildGivesItsTokenStartAndRealPath) {
  uint64_t before = test::wallMicroseconds();
  Child child = test::spawnSleeper();
  uint64_t after = test::wallMicroseconds();
  ASSERT_GT(child.pid, 0);

  Identity identity;
  std::string err = "kept";
  ASSERT_EQ(identityFor(child.pid, identity, &err), live);
  EXPECT_EQ(err, "kept");
  EXPECT_EQ(identity.token.pid(), child.pid);
  EXPECT_EQ(identity.token.euid(), static_cast<uint32_t>(geteuid()));
  EXPECT_EQ(identity.imagePath, test::resolved("/bin/sleep"));
  // Boot time is counted in whole seconds and start times in clock ticks, so the start
  // may read up to a second (and a tick) early, never late.
  uint64_t start = std::stoull(identity.startTicks);
  EXPECT_EQ(identity.startTicks, std::to_string(start));
  EXPECT_GE(start + 1'100'000, before);
  EXPECT_LE(start, after + 100'000);

  // Read again: the same instance gives the same identity.
  Identity again;
  ASSERT_EQ(identityFor(child.pid, again), live);
  EXPECT_EQ(again.token, identity.token);
  EXPECT_EQ(again.startTicks, identity.startTicks);
  EXPECT_FALSE(originalGone(identity));

  // Another process is another instance.
  Child other = test::spawnSleeper();
  Identity otherIdentity;
  ASSERT_EQ(identityFor(other.pid, otherIdentity), live);
  EXPECT_NE(otherIdentity.token.pidVersion(), identity.token.pidVersion());
}

TEST(IdentityTest, GonePidGivesGoneWithItsCode) {
  Identity identity = identityOfEndedSleeper();
  pid_t pid = identity.token.pid();

  Identity after;
  std::string err = "an earlier text";
  EXPECT_EQ(identityFor(pid, after, &err), gone);
  EXPECT_EQ(err.rfind("audit-taskname-k", 0), 0u) << err;  // replaced, not extended
  EXPECT_TRUE(endsWith(err, "-bsd-e3")) << err;
  EXPECT_EQ(identityFor(pid, after), gone);  // the same without a text
  ProcessToken token;
  EXPECT_EQ(auditFor(pid, token), gone);
  EXPECT_TRUE(originalGone(identity));
}

TEST(IdentityTest, ThreadIdIsNoProcessAndSoGone) {
  // Thread ids and pids share one number space: a pid that is now one of our threads'
  // ids names no process at all.
  test::ThreadId thread;
  ASSERT_NE(thread.id(), getpid());

  Identity identity;
  std::string err;
  EXPECT_EQ(identityFor(thread.id(), identity, &err), gone);
  EXPECT_TRUE(endsWith(err, "-bsd-e3")) << err;
  ProcessToken token;
  EXPECT_EQ(auditFor(thread.id(), token), gone);
  EXPECT_EQ(unavailableTask(thread.id(), "step"), gone);
  Identity stored;
  stored.token.words[5] = static_cast<uint32_t>(thread.id());
  EXPECT_TRUE(originalGone(stored));
  // The process that holds the thread is itself still there.
  EXPECT_EQ(identityFor(getpid(), identity), live);
}

TEST(IdentityTest, ZombieIsGone) {
  Child zombie = test::spawnZombie();
  ASSERT_EQ(test::stateOf(zombie.pid), 'Z');

  Identity identity;
  EXPECT_EQ(identityFor(zombie.pid, identity), gone);
  std::string err;
  ProcessToken token;
  EXPECT_EQ(auditFor(zombie.pid, token, &err), gone);
  EXPECT_TRUE(endsWith(err, "-state5")) << err;
  std::string what = "earlier";
  EXPECT_EQ(unavailableTask(zombie.pid, "step", &what), gone);
  EXPECT_EQ(what, "step-state5");
}

TEST(IdentityTest, AnotherUsersProcessIsUnconfirmed) {
  Child child = test::spawn({"/bin/sleep", "1000"}, &nobody);
  ASSERT_GT(child.pid, 0);

  Identity identity;
  std::string err;
  EXPECT_EQ(identityFor(child.pid, identity, &err), unconfirmed);
  EXPECT_EQ(err, "audit-token-k0-count8");
  ProcessToken token;
  EXPECT_EQ(auditFor(child.pid, token), unconfirmed);
  EXPECT_EQ(token.euid(), 65534u);
  // Not known to be gone: it is there, only not ours.
  Identity stored;
  stored.token = token;
  EXPECT_FALSE(originalGone(stored));
}

TEST(IdentityTest, ProcessStillThereIsUnconfirmedWithItsState) {
  Child child = test::spawnSleeper();
  kill(child.pid, SIGSTOP);
  ASSERT_TRUE(test::waitStopped(child.pid));
  std::string err = "earlier";
  EXPECT_EQ(unavailableTask(child.pid, "audit-token-k1", &err), unconfirmed);
  EXPECT_EQ(err, "audit-token-k1-state4");  // stopped
  EXPECT_EQ(unavailableTask(child.pid, "audit-token-k1"), unconfirmed);
}

TEST(IdentityTest, ReusedPidIsAnotherInstance) {
  Identity original = identityOfEndedSleeper();
  pid_t pid = original.token.pid();

  Child successor = test::spawnSleeperWithPid(pid);
  if (successor.pid != pid) GTEST_SKIP() << "the pid was taken by another process first";

  Identity current;
  ASSERT_EQ(identityFor(pid, current), live);
  EXPECT_EQ(current.token.pid(), original.token.pid());
  EXPECT_NE(current.token.pidVersion(), original.token.pidVersion());
  EXPECT_NE(current.token, original.token);
  EXPECT_TRUE(originalGone(original));
  EXPECT_FALSE(originalGone(current));

  // A signal addressed to the old instance never reaches its successor.
  errno = 0;
  EXPECT_EQ(platform::signalByToken(original.token, SIGKILL), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(identityFor(pid, current), live);
  EXPECT_NE(test::stateOf(pid), 'Z');
}

}  // namespace
}  // namespace cordwell
