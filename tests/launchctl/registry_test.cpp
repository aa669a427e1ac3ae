// The runner's registry of loaded jobs lies where only the user or root can create it:
// another user cannot take the user's place by planting something under a shared name.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "launchctl/runner_fixture.h"

namespace cordwell::test {
namespace {

namespace fs = std::filesystem;

// A user that no other test runs jobs as, so that what is planted in its name meets
// only this test's runner.
constexpr const char* kUser = "man";

struct Planted {
  const char* name;
  bool directory;  // else a dangling symbolic link
};

TEST(RunnerRegistryTest, WhatAnotherUserPlantsAtASharedPathDoesNoHarm) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "delegating needs root";
  const struct passwd* user = getpwnam(kUser);
  if (user == nullptr) GTEST_SKIP() << "no user " << kUser << " on this machine";
  const uid_t uid = user->pw_uid;  // copied: the next look-up reuses the record
  const struct passwd* other = getpwnam("nobody");
  if (other == nullptr) GTEST_SKIP() << "no user nobody on this machine";
  const uid_t otherUid = other->pw_uid;
  const gid_t otherGid = other->pw_gid;
  if (!othersCanRun(CORDWELL_LAUNCHCTL)) GTEST_SKIP() << "the built runner is private to its owner";
  const std::string target = "gui/" + std::to_string(uid);
  // Where the registry used to be, in a directory anyone may write.
  const fs::path shared = "/tmp/cordwell-launchctl-" + std::to_string(uid);
  fs::remove_all(shared);

  TempDir scratch;
  chmod(scratch.path().c_str(), 0755);  // the user reads the property list from here
  for (const Planted& planted : {Planted{"directory", true}, Planted{"dangling link", false}}) {
    SCOPED_TRACE(planted.name);
    const std::string dangling = scratch / "nothing-here";
    if (planted.directory) {
      ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    } else {
      ASSERT_EQ(symlink(dangling.c_str(), shared.c_str()), 0);
    }
    ASSERT_EQ(lchown(shared.c_str(), otherUid, otherGid), 0);

    const std::string label =
        "test.registry." + std::to_string(getpid()) + (planted.directory ? ".directory" : ".link");
    const std::string plist = scratch / (label + ".plist");
    writeFile(plist, sleeperJobXml(label), 0644);
    auto asUser = [&](const std::vector<std::string>& arguments) {
      RunResult run = runnerAs(kUser, arguments);
      EXPECT_EQ(run.err, "");
      return run.status;
    };
    ASSERT_EQ(asUser({"bootstrap", target, plist}), 0);

    // The entry is in the user's own directory, and no directory above it is one that
    // others may write.
    std::string entry;
    for (const std::string& registry : runnerRegistries(uid)) {
      if (fs::exists(registry + "/" + label)) entry = registry + "/" + label;
    }
    ASSERT_FALSE(entry.empty()) << "no registry entry for the job";
    const fs::path registry = fs::path(entry).parent_path();
    struct stat st {};
    ASSERT_EQ(lstat(registry.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (fs::path step = registry; step != step.root_path(); step = step.parent_path()) {
      ASSERT_EQ(lstat(step.c_str(), &st), 0) << step;
      EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << step << " is writable by anyone";
    }

    EXPECT_EQ(asUser({"bootout", target + "/" + label}), 0);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(fs::is_directory(registry)) << "the empty registry was removed";

    // What was planted is as it was, and nothing was made through it.
    ASSERT_EQ(lstat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, otherUid);
    if (planted.directory) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_TRUE(fs::is_empty(shared));
    } else {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(fs::read_symlink(shared), dangling);
      EXPECT_FALSE(fs::exists(dangling));
    }
    fs::remove_all(shared);
  }
}

}  // namespace
}  // namespace cordwell::test
