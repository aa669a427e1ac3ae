// Coalition membership and group stop on real cgroups and real processes.
#include "ownership/coalition.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "platform/cgroup/cgroup_mount.h"
#include "platform/cgroup/cgroup_tree.h"
#include "support/process_helpers.h"
#include "support/temp_dir.h"
#include "support/test_processes.h"

namespace cordwell {
namespace {

using test::Child;

class CoalitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
    test::becomeSubreaper();
    ASSERT_FALSE(cgroup.path.empty());
    coalition.resourceId = cgroup.id();
    coalition.jetsamId = platform::cgroup2Mount()->device;
  }

  std::set<int> listed(const std::vector<Identity>& list) {
    std::set<int> pids;
    for (const Identity& member : list) pids.insert(member.token.pid());
    return pids;
  }

  test::TestCgroup cgroup;
  Coalition coalition;
};

TEST_F(CoalitionTest, CoalitionIsTheCgroupOfTheProcess) {
  Child child = test::spawnSleeper(cgroup.procs());
  Coalition read;
  ASSERT_TRUE(coalitionFor(child.pid, read));
  EXPECT_EQ(read.resourceId, cgroup.id());
  EXPECT_EQ(read.jetsamId, platform::cgroup2Mount()->device);
  EXPECT_TRUE(read.sameAs(coalition));
  EXPECT_EQ(read.reserved[0] | read.reserved[1] | read.reserved[2], 0u);

  Coalition own;
  ASSERT_TRUE(coalitionFor(getpid(), own));
  EXPECT_FALSE(own.sameAs(coalition));

  pid_t pid = child.pid;
  child.killAndReap();
  Coalition goneOne;
  goneOne.resourceId = 7;
  EXPECT_FALSE(coalitionFor(pid, goneOne));
  EXPECT_EQ(goneOne.resourceId | goneOne.jetsamId, 0u);
}

TEST_F(CoalitionTest, MembersAreExactlyTheLiveProcessesOfTheUserInIt) {
  Child first = test::spawnSleeper(cgroup.procs());
  Child second = test::spawnSleeper(cgroup.procs());
  Child third = test::spawnSleeper(cgroup.procs());
  Child excluded = test::spawnSleeper(cgroup.procs());
  Child zombie = test::spawnZombie(cgroup.procs());
  const test::Credentials nobody{65534, 65534, 65534, 65534};
  Child otherUser = test::spawn({"/bin/sleep", "1000"}, &nobody, cgroup.procs());
  Child outside = test::spawnSleeper();
  ASSERT_GT(otherUser.pid, 0);

  std::vector<Identity> list{Identity{}};  // cleared first
  std::string err = "kept";
  EXPECT_TRUE(members(coalition, excluded.pid, list, &err));
  EXPECT_EQ(err, "kept");
  EXPECT_EQ(listed(list), (std::set<int>{first.pid, second.pid, third.pid}));
  for (const Identity& member : list) {
    Identity fresh;
    ASSERT_EQ(identityFor(member.token.pid(), fresh), live);
    EXPECT_EQ(fresh.token, member.token);
    EXPECT_EQ(member.imagePath, test::resolved("/bin/sleep"));
  }

  // Without an excluded pid the fourth sleeper counts too; a member that is gone does not.
  second.killAndReap();
  EXPECT_TRUE(members(coalition, 0, list));
  EXPECT_EQ(listed(list), (std::set<int>{first.pid, third.pid, excluded.pid}));
}

TEST_F(CoalitionTest, MembersComingAndGoingAreLeftOutWithoutFailing) {
  Child stable = test::spawnSleeper(cgroup.procs());
  // Short-lived processes forked, exec'd and reaped all the time inside the coalition.
  Child churn = test::spawn({"/bin/sh", "-c", "while :; do /bin/true; done"}, nullptr,
                            cgroup.procs());
  for (int round = 0; round < 200; ++round) {
    std::vector<Identity> list;
    std::string err;
    ASSERT_TRUE(members(coalition, 0, list, &err)) << "round " << round << ": " << err;
    std::set<int> pids = listed(list);
    EXPECT_TRUE(pids.count(stable.pid));
    EXPECT_TRUE(pids.count(churn.pid));
  }
}

TEST_F(CoalitionTest, MemberThatCannotBeProvedMakesTheListingIncomplete) {
  Child proved = test::spawnSleeper(cgroup.procs());
  Child unproved = test::spawnDeletedSleeper(cgroup.procs());
  ASSERT_GT(unproved.pid, 0);

  std::vector<Identity> list;
  std::string err;
  EXPECT_FALSE(members(coalition, 0, list, &err));
  // Its executable is gone (ENOENT) while the process is there in some running state.
  EXPECT_EQ(err.rfind("identity-path-e2-state", 0), 0u) << err;
  EXPECT_NE(err, "identity-path-e2-state5");
  EXPECT_EQ(listed(list), (std::set<int>{proved.pid}));  // the others are still listed

  std::string earlier = "earlier";
  EXPECT_FALSE(members(coalition, 0, list, &earlier));
  EXPECT_EQ(earlier, "earlier");
}

// A child in the cgroup that runs /bin/sleep from a memfd: its executable link reads
// "/memfd:... (deleted)", a file that no path ever showed.
Child spawnMemfdSleeper(const std::string& cgroupProcs) {
  std::string image = test::readFile("/bin/sleep");
  pid_t pid = fork();
  if (pid == 0) {
    int procs = open(cgroupProcs.c_str(), O_WRONLY | O_CLOEXEC);
    std::string self = std::to_string(getpid());
    int code = memfd_create("sleep", MFD_CLOEXEC);
    if (procs < 0 || write(procs, self.data(), self.size()) < 0 || code < 0 ||
        write(code, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
      _exit(127);
    }
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
    fexecve(code, argv, environ);
    _exit(127);
  }
  Child child;
  child.pid = pid;
  return child;
}

// A browser's executable replaced on disk while it runs (renamed over, as a package
// upgrade does, or unlinked) is still the file that was proved; a file swapped in at the
// proved path, a memfd and a copy deleted before it was ever seen are not.
TEST_F(CoalitionTest, AnUpgradedExecutableIsStillTheProvedFileAndNothingElseIs) {
  test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string browser = dir / "browser";
  const std::string helper = dir / "helper";
  const std::string image = test::readFile("/bin/sleep");
  test::writeFile(browser, image, 0755);
  test::writeFile(helper, image, 0755);
  Child main = test::spawn({browser, "1000"}, nullptr, cgroup.procs());
  Child side = test::spawn({helper, "1000"}, nullptr, cgroup.procs());
  ASSERT_GT(main.pid, 0);
  ASSERT_GT(side.pid, 0);
  std::vector<Identity> list;
  std::string err;
  ASSERT_TRUE(members(coalition, 0, list, &err)) << err;
  ASSERT_EQ(listed(list), (std::set<int>{main.pid, side.pid}));

  // The upgrade: a new file renamed over the browser, the helper unlinked.
  test::writeFile(dir / "browser.new", image + std::string(1, '\0'), 0755);
  ASSERT_EQ(rename((dir / "browser.new").c_str(), browser.c_str()), 0);
  ASSERT_EQ(unlink(helper.c_str()), 0);
  for (int turn = 0; turn < 3; ++turn) {
    ASSERT_TRUE(members(coalition, 0, list, &err)) << turn << ": " << err;
    ASSERT_EQ(listed(list), (std::set<int>{main.pid, side.pid}));
    for (const Identity& member : list) {
      EXPECT_EQ(member.imagePath, member.token.pid() == main.pid ? browser : helper);
      // The one-shot full read agrees.
      Identity fresh;
      ASSERT_EQ(identityFor(member.token.pid(), fresh), live);
      EXPECT_EQ(fresh.imagePath, member.imagePath);
    }
  }

  struct Case {
    const char* what;
    std::function<Child()> start;
  } cases[] = {
      {"the new file at the proved path", [&] { return test::spawn({browser, "1000"}, nullptr, cgroup.procs()); }},
      {"a memfd", [&] { return spawnMemfdSleeper(cgroup.procs()); }},
      {"a copy deleted before it was seen", [&] { return test::spawnDeletedSleeper(cgroup.procs()); }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Child stranger = c.start();
    ASSERT_GT(stranger.pid, 0);
    // Until it has exec'd it still runs this test's own program.
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
      err.clear();
      refused = !members(coalition, 0, list, &err);
      if (!refused) usleep(5000);
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(err.rfind("identity-path-e2", 0), 0u) << err;
    EXPECT_EQ(listed(list).count(stranger.pid), 0u);
    EXPECT_EQ(listed(list), (std::set<int>{main.pid, side.pid}));
    stranger.killAndReap();
    ASSERT_TRUE(members(coalition, 0, list, &err)) << err;
  }
}

TEST_F(CoalitionTest, StopKillsACoalitionThatKeepsForking) {
  Child survivor = test::spawnSleeper(cgroup.procs());
  Child withoutMainThread = test::spawnWithoutMainThread(cgroup.procs());
  // Forks up to 3000 sleepers as fast as it can while it is being stopped.
  Child forker = test::spawn(
      {"/bin/sh", "-c", "i=0; while [ $i -lt 3000 ]; do /bin/sleep 1000 & i=$((i+1)); done; wait"},
      nullptr, cgroup.procs());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (cgroup.pids().size() < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(cgroup.pids().size(), 20u) << "the forker never got going";

  EXPECT_TRUE(stopCoalition(coalition, survivor.pid, 5000));
  EXPECT_EQ(cgroup.pids(), std::vector<pid_t>{survivor.pid});
  EXPECT_TRUE(test::runningFreely(survivor.pid));
  for (Child* killed : {&forker, &withoutMainThread}) {
    int status = killed->reapEnded();
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
}

// A process in a cgroup below the coalition's, however deep, is a member: listed, and
// killed by the group stop, which succeeds only once it is gone. One in a sibling cgroup
// outside is not.
TEST_F(CoalitionTest, MembershipCoversEveryCgroupBelowTheCoalitions) {
  std::string nested = cgroup.path + "/one/two";
  ASSERT_EQ(mkdir((cgroup.path + "/one").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(nested.c_str(), 0755), 0);
  test::TestCgroup sibling;
  Child top = test::spawnSleeper(cgroup.procs());
  Child deep = test::spawnSleeper(nested + "/cgroup.procs");
  Child outside = test::spawnSleeper(sibling.procs());

  std::vector<Identity> list;
  std::string err;
  EXPECT_TRUE(members(coalition, 0, list, &err)) << err;
  EXPECT_EQ(listed(list), (std::set<int>{top.pid, deep.pid}));

  Coalition deepCoalition;
  ASSERT_TRUE(coalitionFor(deep.pid, deepCoalition));
  EXPECT_TRUE(coalitionContains(coalition, deepCoalition));
  EXPECT_FALSE(coalitionContains(deepCoalition, coalition));

  EXPECT_TRUE(stopCoalition(coalition, 0, 5000));
  EXPECT_TRUE(test::exitedOrZombie(top.pid));
  EXPECT_TRUE(test::exitedOrZombie(deep.pid));
  EXPECT_TRUE(test::runningFreely(outside.pid));
  top.killAndReap();
  deep.killAndReap();
  EXPECT_EQ(platform::removeCgroupTree(cgroup.path + "/one", 5000), 0);
}

// Two listings that find nobody confirm an empty coalition (the second follows the first
// at once: nothing is left that could still fork into it).
TEST_F(CoalitionTest, StopOfAnEmptyCoalitionSucceeds) {
  EXPECT_TRUE(stopCoalition(coalition, 0, 5000));
}

TEST_F(CoalitionTest, StopOfAnInvalidCoalitionSignalsNothing) {
  Child member = test::spawnSleeper(cgroup.procs());
  for (Coalition invalid : {Coalition{coalition.resourceId, 0, {}},
                            Coalition{0, coalition.jetsamId, {}}}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stopCoalition(invalid, 0, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(test::runningFreely(member.pid));
}

TEST_F(CoalitionTest, StopGivesUpWhenTheListingStaysIncomplete) {
  Child unproved = test::spawnDeletedSleeper(cgroup.procs());
  Child killable = test::spawnSleeper(cgroup.procs());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stopCoalition(coalition, 0, 5000));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The limit is counted in whole milliseconds of the session clock: up to one less here.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4999));
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  // Members that were proved were still killed; the unproved one was never signalled.
  int status = killable.reapEnded();
  EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(test::runningFreely(unproved.pid));
}

}  // namespace
}  // namespace cordwell
