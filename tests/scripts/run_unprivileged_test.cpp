// host/scripts/run-unprivileged, run as root on a clone the unprivileged user cannot
// reach: it copies and builds the sources in a directory of its own making, never at a
// fixed path of a shared directory where another user may have planted a build tree; and
// it hands back the command's results without letting the user steer root's copy.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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

// What the unprivileged command leaves in "$HOME/results" reaches root only as plain files
// read with the user's rights, written into a directory root makes afresh: a link to what
// only root may read copies nothing, a directory or a results directory swapped for a link
// is passed over, and a destination that exists already (where root would overwrite files
// of its own) is refused before the command runs.
TEST(RunUnprivilegedTest, ResultsAreTheUsersPlainFilesInAFreshDirectory) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "the script runs as root";
  TempDir clone;
  makeStandInClone(clone.path());
  TempDir rootOnly;  // 0700, root's
  writeFile(rootOnly / "secret", "root's own\n");
  TempDir place;     // where the destinations go
  const std::string script = clone / "host/scripts/run-unprivileged";
  auto run = [&](const std::string& destination, const std::string& command) {
    return runProgram({"/usr/bin/env", "-u", "CORDWELL_BUILD", script, "--results", destination,
                       "/bin/sh", "-c", command});
  };

  const std::string fresh = place / "fresh";
  RunResult mixed = run(fresh,
                        "cd \"$HOME/results\" && echo made > plain && ln -s " + (rootOnly / "secret") +
                            " link && mkdir sub && echo below > sub/file && mkfifo pipe && exit 3");
  EXPECT_EQ(mixed.status, 3) << mixed.err << "the command's own status is kept";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fresh)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"plain"});
  EXPECT_EQ(readFile(fresh + "/plain"), "made\n");
  struct stat st {};
  ASSERT_EQ(lstat((fresh + "/plain").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  const std::string swapped = place / "swapped";
  RunResult link = run(swapped, "rm -rf \"$HOME/results\" && ln -s " + rootOnly.path() + " \"$HOME/results\"");
  EXPECT_EQ(link.status, 0) << link.err;
  EXPECT_FALSE(fs::exists(swapped + "/secret")) << "root copied what only root may read";

  // A destination that exists, or a link there (dangling too), is refused.
  const std::string existing = place / "existing";
  ASSERT_EQ(mkdir(existing.c_str(), 0755), 0);
  writeFile(existing + "/kept", "root's file\n", 0644);
  const std::string marks = place / "marks";  // where the user's command may write
  ASSERT_EQ(mkdir(marks.c_str(), 0777), 0);
  ASSERT_EQ(chmod(marks.c_str(), 0777), 0);
  ASSERT_EQ(chmod(place.path().c_str(), 0755), 0);
  const std::string dangling = place / "dangling";
  ASSERT_EQ(symlink((place / "nowhere").c_str(), dangling.c_str()), 0);
  for (const std::string& destination : {existing, dangling}) {
    SCOPED_TRACE(destination);
    RunResult refused = run(destination, "echo planted > \"$HOME/results/kept\"; touch " + marks + "/ran");
    EXPECT_NE(refused.status, 0);
    EXPECT_FALSE(fs::exists(marks + "/ran")) << "the command ran";
  }
  EXPECT_EQ(readFile(existing + "/kept"), "root's file\n");
  EXPECT_FALSE(fs::exists(place / "nowhere"));
}

}  // namespace
}  // namespace cordwell::test
