// The update bundle swap driven through the real binary on real directories.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process_helpers.h"
#include "support/temp_dir.h"

namespace cordwell::test {
namespace {

// Runs the swap command as a child process and judges it by exit status, both output streams and
// the marker file in each directory. A request wrong in its form ends with status 2 and no output;
// a parent that resolves but cannot be opened ends with status 1 and no output; entries that do
// not qualify end with status 1 and the line below, compared byte for byte, newline included. The
// fixture builds the pair of directories before each test, and most refusals are followed by a
// check that both markers still sit where they were put.
const std::string kSwapFailed = "{\"code\":\"UPDATE_SWAP_FAILED\",\"ok\":false}\n";

// An installed bundle and its staged successor side by side, each marked by a file
// that tells which one it is.
class BundleSwap : public testing::Test {
 protected:
  // The suffix 42 meets the naming rule for staged bundles: the bundle's own name, ".qnnew-", then
  // digits only. A failed assertion here keeps the test body from running on half-built
  // directories.
  void SetUp() override {
    installed = dir / "N.app";
    staged = dir / "N.app.qnnew-42";
    ASSERT_EQ(mkdir(installed.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(staged.c_str(), 0755), 0);
    writeFile(installed + "/marker", "old");
    writeFile(staged + "/marker", "new");
  }

  // Passes the paths on exactly as given, since several cases turn on their spelling, and leaves
  // the judgement of status and output to the caller.
  RunResult swap(const std::string& bundle, const std::string& successor) {
    return runCordwell({"--swap-update-bundles", bundle, successor});
  }

  // Reads through the fixed paths, so a completed exchange would show as the two contents trading
  // places. The expectations are non-fatal: a loop over cases goes on, with the context naming the
  // row that failed.
  void expectUntouched(const std::string& context) {
    EXPECT_EQ(readFile(installed + "/marker"), "old") << context;
    EXPECT_EQ(readFile(staged + "/marker"), "new") << context;
  }

  TempDir dir;
  // Both paths stay the same throughout a test; it is the directories behind them that change
  // places.
  std::string installed;
  std::string staged;
};

TEST_F(BundleSwap, ExchangesBothDirectoriesAndBackAgain) {
  RunResult run = swap(installed, staged);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The first newline being the last character means one line with nothing after it.
  ASSERT_EQ(run.out.find('\n'), run.out.size() - 1);
  auto line = nlohmann::json::parse(run.out);
  // Compares the whole object, so an additional key fails as surely as a wrong value. The extra
  // parentheses keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(line, (nlohmann::json{{"ok", true}, {"exchanged", true}, {"directorySynced", true}}));
  EXPECT_EQ(readFile(installed + "/marker"), "new");
  EXPECT_EQ(readFile(staged + "/marker"), "old");

  // The same arguments undo the first swap: the staged name now holds the old bundle, so
  // exchanging again brings "old" back to the installed path.
  run = swap(installed, staged);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(readFile(installed + "/marker"), "old");
  EXPECT_EQ(readFile(staged + "/marker"), "new");
}

TEST_F(BundleSwap, AcceptsATrailingSlash) {
  RunResult run = swap(installed + "/", staged + "/");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(readFile(installed + "/marker"), "new");
}

TEST_F(BundleSwap, RefusesMalformedRequestsBeforeTouchingAnything) {
  std::string other = dir / "other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  // The link leads back to the directory itself, so "link/N.app" reaches the real installed bundle
  // by another spelling.
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
  std::string plainFile = dir / "file";
  writeFile(plainFile, "");
  // These directories exist so that a refusal can only come from their names, not from something
  // being absent.
  ASSERT_EQ(mkdir((dir / "N.App").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "N.App.qnnew-1").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "N.app.qnnew-").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "N.app.qnnew-12a").c_str(), 0755), 0);

  struct Case {
    const char* why;
    std::string bundle;
    std::string successor;
  };
  // Several rows do resolve to the real pair: "other/../N.app" is the installed bundle itself.
  // They are refused all the same, because the parent must be written in its canonical form and be
  // spelled alike in both arguments.
  const Case cases[] = {
      {"no digits", installed, dir / "N.app.qnnew-"},
      {"not only digits", installed, dir / "N.app.qnnew-12a"},
      {"digits then slash component", installed, dir / "N.app.qnnew-1/x"},
      {"another prefix", installed, dir / "M.app.qnnew-1"},
      {"no staging prefix", installed, dir / "N.app-1"},
      {"capital App", dir / "N.App", dir / "N.App.qnnew-1"},
      {"no .app", dir / "N", dir / "N.qnnew-1"},
      {"relative bundle", "N.app", staged},
      {"relative staged", installed, "N.app.qnnew-42"},
      {"both relative", "N.app", "N.app.qnnew-42"},
      {"another directory", installed, other + "/N.app.qnnew-42"},
      {"same directory through a link", installed, dir / "link/N.app.qnnew-42"},
      {"parent through a link", dir / "link/N.app", dir / "link/N.app.qnnew-42"},
      {"parent with /.", dir / "./N.app", dir / "./N.app.qnnew-42"},
      {"parent with ..", other + "/../N.app", other + "/../N.app.qnnew-42"},
      {"missing parent", dir / "gone/N.app", dir / "gone/N.app.qnnew-42"},
      {"not UTF-8", dir / "N\xFF.app", dir / "N\xFF.app.qnnew-42"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    RunResult run = swap(c.bundle, c.successor);
    EXPECT_EQ(run.status, 2) << c.why;
    EXPECT_EQ(run.out, "") << c.why;
    EXPECT_EQ(run.err, "") << c.why;
    // All rows share one pair of directories, so a swap that slipped through must be noticed at
    // its own row.
    expectUntouched(c.why);
  }
}

TEST_F(BundleSwap, ParentThatCannotBeOpenedEndsWithoutALine) {
  // A canonical parent that is a file: its path resolves, but it opens as no directory.
  std::string file = dir / "file";
  writeFile(file, "");
  RunResult run = swap(file + "/N.app", file + "/N.app.qnnew-1");
  // A missing parent gives status 2 in the test above. This one exists, so the request passes as
  // well formed and the failure comes later, with status 1 but without the failure line.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST_F(BundleSwap, RefusesEntriesThatAreNotTwoDistinctOwnDirectories) {
  std::string elsewhere = dir / "elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  // The link's target is a genuine directory of this user; following it would find nothing wrong,
  // so the refusal shows that the entry itself is examined.
  ASSERT_EQ(symlink(elsewhere.c_str(), (dir / "N.app.qnnew-1").c_str()), 0);
  writeFile(dir / "N.app.qnnew-2", "");
  ASSERT_EQ(mkdir((dir / "N.app.qnnew-3").c_str(), 0755), 0);
  // Giving a directory to another user takes privilege: without it this assertion ends the test.
  // Run as root, the directory goes to uid 1.
  ASSERT_EQ(chown((dir / "N.app.qnnew-3").c_str(), geteuid() + 1, getegid()), 0);
  ASSERT_EQ(symlink(installed.c_str(), (dir / "L.app").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "L.app.qnnew-1").c_str(), 0755), 0);

  struct Case {
    const char* why;
    std::string bundle;
    std::string successor;
  };
  // Every name here is well formed, so what is refused is what the names lead to: status 1 and the
  // failure line, not status 2 and silence.
  const Case cases[] = {
      {"staged missing", installed, dir / "N.app.qnnew-9"},
      {"installed missing", dir / "M.app", dir / "M.app.qnnew-42"},
      {"staged is a link to a directory", installed, dir / "N.app.qnnew-1"},
      {"staged is a file", installed, dir / "N.app.qnnew-2"},
      {"staged owned by another user", installed, dir / "N.app.qnnew-3"},
      {"installed is a link to a directory", dir / "L.app", dir / "L.app.qnnew-1"},
  };
  for (const Case& c : cases) {
    RunResult run = swap(c.bundle, c.successor);
    EXPECT_EQ(run.status, 1) << c.why;
    EXPECT_EQ(run.out, kSwapFailed) << c.why;
    EXPECT_EQ(run.err, "") << c.why;
    expectUntouched(c.why);
  }
  // Uses lstat because stat would follow the link and report a directory. An exchange would have
  // left the installed directory under this name.
  struct stat link {};
  ASSERT_EQ(lstat((dir / "N.app.qnnew-1").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
}

// Mounts need privileges; where there are none, these two cases cannot be built.
TEST_F(BundleSwap, RefusesTheSameDirectoryAndAnotherDevice) {
  std::string mounted = dir / "N.app.qnnew-7";
  ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);
  struct Case {
    const char* why;
    const char* source;
    const char* type;
    unsigned long flags;
  };
  // The bind mount gives the staged name the same device and inode as the installed bundle. The
  // tmpfs gives it a directory of its own, but on a different device. A null source stands for the
  // installed path, which is known only at run time.
  const Case cases[] = {
      {"the installed bundle bound onto the staged name", nullptr, nullptr, MS_BIND},
      {"another file system", "tmpfs", "tmpfs", 0},
  };
  for (const Case& c : cases) {
    const char* source = c.source ? c.source : installed.c_str();
    if (mount(source, mounted.c_str(), c.type, c.flags, nullptr) != 0) {
      GTEST_SKIP() << "cannot mount here";
    }
    RunResult run = swap(installed, mounted);
    // Unmounts before judging the result, so that a failed expectation leaves no mount behind and
    // the next row finds the plain directory again.
    EXPECT_EQ(umount2(mounted.c_str(), MNT_DETACH), 0);
    EXPECT_EQ(run.status, 1) << c.why;
    EXPECT_EQ(run.out, kSwapFailed) << c.why;
    expectUntouched(c.why);
  }
}

}  // namespace
}  // namespace cordwell::test
