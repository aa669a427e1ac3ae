// A browser whose package is upgraded while it runs: its executable is renamed over by a
// new file, as a package manager does, while it runs 200 helper processes (started
// through its own exe link, as a zygote starts them) and forks short-lived ones all the
// time. The session keeps owning every one of them well past the ownership limit, lists
// them with the path that was proved, and its stop still kills them all. Judged from
// outside: the kernel shows the browser running a deleted file that is the one launched.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/driven_session.h"
#include "support/host_session.h"
#include "support/process_helpers.h"
#include "support/temp_dir.h"

namespace cordwell::test {
namespace {

constexpr int kLeaseMs = 60000;
constexpr int kWaitMs = 30000;
constexpr size_t kRenderers = 200;

uint64_t inodeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
}

std::string linkOf(const std::string& path) {
  char target[4096] = {};
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// A copy of the fake browser of its own, beside the fixtures (where the browser's view
// of the file system reaches), that the test may replace; removed at the end.
struct InstalledBrowser {
  std::filesystem::path dir;
  std::string path;

  InstalledBrowser() {
    dir = std::filesystem::path(CORDWELL_FIXTURE_FAKE_BROWSER).parent_path() /
          ("upgraded-browser-" + std::to_string(getpid()));
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    path = (dir / "browser").string();
    writeFile(path, readFile(CORDWELL_FIXTURE_FAKE_BROWSER), 0755);
  }
  ~InstalledBrowser() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // A new build renamed over the installed one: another file at the same path.
  void upgrade() const {
    std::string next = (dir / "browser.new").string();
    writeFile(next, readFile(CORDWELL_FIXTURE_FAKE_BROWSER) + std::string(64, '\0'), 0755);
    ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
  }
};

// The session's "status", once it lists at least `count` processes, all confirmed.
nlohmann::json statusWith(DrivenSession& s, size_t count) {
  nlohmann::json result;
  for (int i = 0; i < 300; ++i) {
    auto status = request(s, {{"command", "status"}});
    if (!status || !status->value("ok", false)) return nlohmann::json();
    result = (*status)["result"];
    if (result["ownershipConfirmed"] == true && result["processes"].size() >= count) break;
    pump(s, 20);
  }
  return result;
}

class BrowserUpgrade : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { CORDWELL_REQUIRE_CGROUPS_OR_SKIP(); }
  std::string user() const { return GetParam() ? "daemon" : ""; }
};

TEST_P(BrowserUpgrade, TheSessionOwnsItsBrowserThroughAnUpgradeOnDisk) {
  signal(SIGPIPE, SIG_IGN);
  InstalledBrowser installed;
  const uint64_t launchedInode = inodeOf(installed.path);
  ASSERT_NE(launchedInode, 0u);
  DrivenSession s;
  s.user = user();
  ASSERT_TRUE(startDriven(s, false));
  ASSERT_TRUE(initDriven(s, installed.path, 9, kLeaseMs));
  auto record = launchRecordingBrowser(
      s, {"--renderers=" + std::to_string(kRenderers), "--exec-renderers", "--churn"});
  ASSERT_TRUE(record);
  ASSERT_EQ(record->renderers.size(), kRenderers);
  // The browser, its renderers and the churning child; short-lived ones come and go.
  const size_t members = kRenderers + 2;
  auto expectOwned = [&](const char* when) {
    SCOPED_TRACE(when);
    nlohmann::json status = statusWith(s, members);
    ASSERT_EQ(status["ownershipConfirmed"], true) << status;
    ASSERT_GE(status["processes"].size(), members);
    size_t renderers = 0;
    for (const nlohmann::json& process : status["processes"]) {
      EXPECT_EQ(process["imagePath"], installed.path) << process;
      for (int pid : record->renderers) renderers += process["pid"] == pid ? 1 : 0;
    }
    EXPECT_EQ(renderers, kRenderers);
  };
  expectOwned("before the upgrade");

  installed.upgrade();
  // From outside: the browser now runs a deleted file, the very one that was launched.
  std::string exe = "/proc/" + std::to_string(s.browser) + "/exe";
  EXPECT_EQ(linkOf(exe), installed.path + " (deleted)");
  EXPECT_EQ(inodeOf(exe), launchedInode);
  EXPECT_NE(inodeOf(installed.path), launchedInode);

  // Well past the limit for ownership left unconfirmed.
  pump(s, 3000);
  for (const nlohmann::json& event : s.events) EXPECT_NE(event.value("type", ""), "stopped") << event;
  expectOwned("after the upgrade");
  auto status = request(s, {{"command", "status"}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["result"]["ownershipPauses"], 0) << *status;

  std::vector<pid_t> pids{s.client, s.root, s.watch, s.browser};
  pids.insert(pids.end(), record->renderers.begin(), record->renderers.end());
  ASSERT_TRUE(post(s, {{"command", "stop"}}));
  auto stopped = waitForEvent(s, "stopped", kWaitMs);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["reason"], "requested") << *stopped;
  EXPECT_EQ((*stopped)["processesStopped"], true) << *stopped;
  EXPECT_EQ(endDriven(s, kWaitMs), 0);
  EXPECT_EQ(leftovers(s.dir, s.label, pids, kWaitMs), "");
}

INSTANTIATE_TEST_SUITE_P(Sessions, BrowserUpgrade, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "RunByAUser" : "RunByRoot";
                         });

}  // namespace
}  // namespace cordwell::test
