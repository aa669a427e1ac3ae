// host/scripts/run-unprivileged, run as root on a clone the unprivileged user cannot
// reach: it copies and builds the sources in a directory of its own making, never at a
// fixed path of a shared directory where another user may have planted a build tree.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "support/process_helpers.h"
#include "support/temp_dir.h"

namespace cordwell::test {
namespace {

namespace fs = std::filesystem;

const fs::path kSources = fs::path(CORDWELL_DELEGATE_CGROUP).parent_path().parent_path();

// A clone private to root holding the two scripts and a two-executable project in
// place of Cordwell's own, which builds in a moment.
void makeStandInClone(const fs::path& clone) {
  fs::create_directories(clone / "host/scripts");
  fs::create_directories(clone / "host/src");
  fs::create_directories(clone / "scripts");
  fs::copy_file(kSources / "host/scripts/run-unprivileged", clone / "host/scripts/run-unprivileged");
  fs::copy_file(kSources / "scripts/delegate-cgroup", clone / "scripts/delegate-cgroup");
  writeFile(clone / "host/src/index.js", "");
  writeFile(clone / "main.c", "int main(void) { return 0; }\n");
  writeFile(clone / "CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.25)\nproject(StandIn LANGUAGES C)\n"
            "add_executable(Cordwell main.c)\nadd_executable(launchctl main.c)\n");
}

TEST(RunUnprivilegedTest, BuildsInAPrivateDirectoryAndLeavesAPlantedBuildTreeAlone) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "the script runs as root";
  const struct passwd* other = getpwnam("nobody");
  if (other == nullptr) GTEST_SKIP() << "no user to plant the tree";
  const fs::path planted = "/var/tmp/cordwell-unprivileged";
  struct stat st {};
  if (lstat(planted.c_str(), &st) == 0) GTEST_SKIP() << planted << " exists already";

  TempDir clone;  // 0700, root's: the user cannot reach it, so the script builds a copy
  makeStandInClone(clone.path());
  TempDir evidence;
  const std::string marker = evidence / "planted-script-ran";

  // Another user's tree: a cache whose project include runs as whoever configures.
  ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((planted / "build").c_str(), 0755), 0);
  writeFile(planted / "take-over.cmake", "file(WRITE \"" + marker + "\" \"ran\")\n", 0644);
  const std::string cache = "CMAKE_PROJECT_INCLUDE:FILEPATH=" + (planted / "take-over.cmake").string() + "\n";
  writeFile(planted / "build/CMakeCache.txt", cache, 0644);
  for (const fs::path& path : {planted, planted / "build", planted / "take-over.cmake",
                               planted / "build/CMakeCache.txt"}) {
    ASSERT_EQ(lchown(path.c_str(), other->pw_uid, other->pw_gid), 0);
  }
  ASSERT_EQ(lstat(planted.c_str(), &st), 0);
  const ino_t plantedInode = st.st_ino;

  // The command reports where it runs and who may enter the build directory.
  RunResult run = runProgram({"/usr/bin/env", "-u", "CORDWELL_BUILD",
                              clone / "host/scripts/run-unprivileged", "/bin/sh", "-c",
                              "pwd && stat -c '%a %U %G' .. && id -un"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string where, access, user;
  std::getline(lines, where);
  std::getline(lines, access);
  std::getline(lines, user);
  const fs::path work = fs::path(where).parent_path();
  EXPECT_EQ(work.parent_path(), "/var/tmp");
  EXPECT_EQ(work.filename().string().rfind("cordwell-unprivileged-", 0), 0u) << work;
  EXPECT_EQ(access, "750 root " + user) << "only root and the user's group may enter";
  EXPECT_FALSE(fs::exists(work)) << "the copy is removed afterwards";

  EXPECT_FALSE(fs::exists(marker)) << "root's cmake ran the planted script";
  ASSERT_EQ(lstat(planted.c_str(), &st), 0) << "the planted tree was removed";
  EXPECT_EQ(st.st_ino, plantedInode);
  EXPECT_EQ(st.st_uid, other->pw_uid);
  EXPECT_EQ(readFile(planted / "build/CMakeCache.txt"), cache);
  EXPECT_EQ(std::distance(fs::directory_iterator(planted / "build"), fs::directory_iterator()), 1);
  fs::remove_all(planted);
}

}  // namespace
}  // namespace cordwell::test
