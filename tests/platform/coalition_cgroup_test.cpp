// Coalition candidates read from a real cgroup, and from every process when it is gone.
#include "platform/coalition/coalition_cgroup.h"
#include "platform/coalition/coalition_members.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/cgroup/cgroup_mount.h"
#include "platform/cgroup/cgroup_tree.h"
#include "support/process_helpers.h"
#include "support/temp_dir.h"
#include "support/test_processes.h"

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
  std::vector<uint64_t> subtree;
  ASSERT_TRUE(coalitionCandidates(coalition, candidates, subtree));
  EXPECT_EQ(sorted(candidates), sorted({first.pid, second.pid}));
  EXPECT_EQ(subtree, std::vector<uint64_t>{cgroup.id()});

  // A process in a cgroup below, two levels down, is a candidate too, and its cgroups
  // belong to the subtree; one made after the listing is found by cgroupWithin.
  std::string nested = cgroup.path + "/a/b";
  ASSERT_EQ(makeCgroup(cgroup.path + "/a"), 0);
  ASSERT_EQ(makeCgroup(nested), 0);
  Child deep = test::spawnSleeper(nested + "/cgroup.procs");
  ASSERT_TRUE(coalitionCandidates(coalition, candidates, subtree));
  EXPECT_EQ(sorted(candidates), sorted({first.pid, second.pid, deep.pid}));
  EXPECT_EQ(subtree.size(), 3u);
  CgroupCoalition deepCoalition;
  ASSERT_TRUE(cgroupCoalitionOf(deep.pid, deepCoalition));
  EXPECT_NE(std::find(subtree.begin(), subtree.end(), deepCoalition.cgroupId), subtree.end());
  ASSERT_EQ(makeCgroup(nested + "/later"), 0);
  struct stat later {};
  ASSERT_EQ(stat((nested + "/later").c_str(), &later), 0);
  EXPECT_TRUE(cgroupWithin(coalition, later.st_ino));
  EXPECT_FALSE(cgroupWithin(deepCoalition, coalition.cgroupId));
  deep.killAndReap();
  ASSERT_EQ(removeCgroupTree(cgroup.path + "/a", 5000), 0);

  errno = 0;
  pid_t pid = first.pid;
  first.killAndReap();
  EXPECT_FALSE(cgroupCoalitionOf(pid, coalition));
  EXPECT_EQ(errno, ESRCH);

  // A removed cgroup is never found again: every process becomes a candidate.
  test::TestCgroup removed;
  CgroupCoalition secondCoalition{removed.id(), coalition.device};
  removed.remove();
  ASSERT_TRUE(coalitionCandidates(secondCoalition, candidates, subtree));
  EXPECT_TRUE(subtree.empty());
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), getpid()), candidates.end());
}

// Every member of the subtree as the test reads it itself, walking the paths afresh.
std::vector<int> membersByPath(const std::string& top) {
  std::vector<int> pids;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    if (entry.path().filename() != "cgroup.procs") continue;
    std::ifstream file(entry.path());
    for (int pid; file >> pid;) pids.push_back(pid);
  }
  return sorted(pids);
}

// The walk below the coalition is kept open between listings and walked again when the
// subtree changes: every listing still finds exactly the processes there are, through
// cgroups made, removed, replaced by others of the same count, and nested deeper; and a
// listing of an unchanged subtree opens nothing new.
TEST(CoalitionCgroupTest, TheKeptWalkFollowsEveryChangeOfTheSubtree) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  test::becomeSubreaper();
  test::TestCgroup cgroup;
  ASSERT_FALSE(cgroup.path.empty());
  Child top = test::spawnSleeper(cgroup.procs());
  CgroupCoalition coalition{cgroup.id(), cgroup2Mount()->device};
  // The sleepers below, by the cgroup each was started in.
  std::map<std::string, Child> children;
  auto into = [&](const std::string& relative) {
    children[relative] = test::spawnSleeper(cgroup.path + "/" + relative + "/cgroup.procs");
  };
  auto move = [&](const std::string& whose, const std::string& relative) {
    std::ofstream(cgroup.path + "/" + relative + "/cgroup.procs") << children[whose].pid << "\n";
  };
  auto emptyAndRemove = [&](const std::string& relative) {
    children.erase(relative);
    ASSERT_EQ(removeCgroupTree(cgroup.path + "/" + relative, 5000), 0);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"nothing below", [] {}},
      {"a cgroup made below, with a member", [&] { makeCgroup(cgroup.path + "/a"); into("a"); }},
      {"unchanged", [] {}},
      {"one level deeper", [&] { makeCgroup(cgroup.path + "/a/b"); into("a/b"); }},
      {"a member moved up", [&] { move("a/b", "a"); }},
      {"a member moved down", [&] { move("a/b", "a/b"); }},
      {"a sibling made", [&] { makeCgroup(cgroup.path + "/c"); into("c"); }},
      {"the sibling replaced by another of the same count",
       [&] { emptyAndRemove("c"); makeCgroup(cgroup.path + "/d"); into("d"); }},
      {"the deeper one replaced", [&] { emptyAndRemove("a/b"); makeCgroup(cgroup.path + "/a/e"); into("a/e"); }},
      {"unchanged again", [] {}},
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    std::vector<int> candidates;
    std::vector<uint64_t> subtree;
    ASSERT_TRUE(coalitionCandidates(coalition, candidates, subtree));
    EXPECT_EQ(sorted(candidates), membersByPath(cgroup.path));
    // A second listing of the same subtree opens nothing.
    int open = test::openDescriptorCount();
    ASSERT_TRUE(coalitionCandidates(coalition, candidates, subtree));
    EXPECT_EQ(test::openDescriptorCount(), open);
    EXPECT_EQ(sorted(candidates), membersByPath(cgroup.path));
  }
  children.clear();
  for (const char* relative : {"a", "d"}) removeCgroupTree(cgroup.path + "/" + relative, 5000);
}

TEST(CoalitionCgroupTest, CgroupsRemovedDuringTheSearchDoNotHideTheCoalition) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  test::TestCgroup parent;
  ASSERT_FALSE(parent.path.empty());
  // Cgroups made and removed all the time, as sessions start and end, in several
  // branches: whatever the order of the walk, some are listed and gone a moment later.
  constexpr int kBranches = 4;
  constexpr int kChurned = 64;
  for (int branch = 0; branch < kBranches; ++branch) {
    ASSERT_EQ(makeCgroup(parent.path + "/churn" + std::to_string(branch)), 0);
  }
  ASSERT_EQ(makeCgroup(parent.path + "/held"), 0);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done.load()) {
      for (int branch = 0; branch < kBranches; ++branch) {
        const std::string base = parent.path + "/churn" + std::to_string(branch) + "/c";
        for (int i = 0; i < kChurned; ++i) makeCgroup(base + std::to_string(i));
        for (int i = 0; i < kChurned; ++i) rmdir((base + std::to_string(i)).c_str());
      }
    }
  });

  const uint64_t device = cgroup2Mount()->device;
  int lost = 0;
  for (int round = 0; round < 100; ++round) {
    // A fresh cgroup each round, so that no remembered path spares the search.
    const std::string target = parent.path + "/held/t" + std::to_string(round);
    ASSERT_EQ(makeCgroup(target), 0);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    CgroupCoalition coalition{static_cast<uint64_t>(st.st_ino), device};
    std::vector<int> candidates;
    std::vector<uint64_t> subtree;
    ASSERT_TRUE(coalitionCandidates(coalition, candidates, subtree));
    if (subtree.empty() || subtree.front() != coalition.cgroupId) ++lost;
    rmdir(target.c_str());
  }
  done.store(true);
  churn.join();
  EXPECT_EQ(lost, 0) << "the coalition's cgroup was not found while others were removed";
  for (int branch = 0; branch < kBranches; ++branch) {
    removeCgroupTree(parent.path + "/churn" + std::to_string(branch), 5000);
  }
  removeCgroupTree(parent.path + "/held", 5000);
}

}  // namespace
}  // namespace cordwell::platform
