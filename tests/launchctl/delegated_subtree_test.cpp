// A host that already runs inside a cgroup subtree delegated to its user (a service
// manager's user@<uid>.service, made here by hand) needs no root step: the runner makes
// the session's jobs inside that subtree.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "launchctl/runner_fixture.h"
#include "platform/cgroup/cgroup_mount.h"

namespace cordwell::test {
namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 20000;
// A user that no other test runs sessions as: its runtime directory is made here.
constexpr const char* kUser = "games";

// The cgroups below `cgroup`, by name; empty when there are none or it is gone.
std::string cgroupsIn(const fs::path& cgroup) {
  std::string names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(cgroup, ignored)) {
    if (entry.is_directory()) names += entry.path().filename().string() + " ";
  }
  return names;
}

std::string membersOf(const fs::path& cgroup) {
  std::ifstream procs(cgroup / "cgroup.procs");
  std::string members, pid;
  while (procs >> pid) members += pid + " ";
  return members;
}

void handTo(const fs::path& cgroup, uid_t uid, gid_t gid) {
  for (const char* entry : {"", "cgroup.procs", "cgroup.threads", "cgroup.subtree_control"}) {
    const fs::path path = *entry ? cgroup / entry : cgroup;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
  }
}

TEST(DelegatedSubtreeTest, TheSessionsJobsGoInsideTheSubtreeTheHostRunsIn) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "making the subtree needs root";
  const struct passwd* user = getpwnam(kUser);
  if (user == nullptr) GTEST_SKIP() << "no user " << kUser << " on this machine";
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  if (!othersCanRun(CORDWELL_BINARY) || !othersCanRun(CORDWELL_LAUNCHCTL)) {
    GTEST_SKIP() << "the built binaries are private to their owner";
  }
  const std::string id = std::to_string(uid);
  const fs::path mount = platform::cgroup2Mount()->path;
  const fs::path slice = mount / ("cordwell-test-" + std::to_string(getpid()) + ".slice");
  const fs::path service = slice / ("user-" + id + ".slice") / ("user@" + id + ".service");
  const fs::path scope = service / "app.slice" / "app-test.scope";
  ASSERT_TRUE(fs::create_directories(scope));
  for (const fs::path& cgroup : {service, service / "app.slice", scope}) handTo(cgroup, uid, gid);
  // The runtime directory a login manager makes, where the runner keeps its registry.
  const fs::path runtime = "/run/user/" + id;
  const bool madeRuntime = !fs::exists(runtime);
  if (madeRuntime) {
    fs::create_directories(runtime);
    ASSERT_EQ(chown(runtime.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
  }
  const fs::path sharedDomain = mount / ("cordwell.gui-" + id);
  const bool sharedDomainExisted = fs::exists(sharedDomain);

  HostedSession session = startHosted([&] {
    const std::string pid = std::to_string(getpid());
    FILE* procs = fopen((scope / "cgroup.procs").c_str(), "w");
    if (procs == nullptr || fputs(pid.c_str(), procs) < 0 || fclose(procs) != 0) return 120;
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
      return 121;
    }
    execl(CORDWELL_BINARY, CORDWELL_BINARY, "--test-session", static_cast<char*>(nullptr));
    return 127;
  });
  std::optional<std::string> line = readLine(session, kWaitMs);
  ASSERT_TRUE(line) << "no ready line; exit status " << waitExit(session, kWaitMs);
  nlohmann::json ready = nlohmann::json::parse(*line, nullptr, false);
  ASSERT_EQ(ready.value("type", ""), "ready") << *line;
  const pid_t root = ready["nativePid"].get<pid_t>();
  const pid_t watch = ready["watchPid"].get<pid_t>();
  std::string dir, label;
  ASSERT_TRUE(sessionOfAgent(root, dir, label));

  const fs::path domain = service / ("cordwell.gui-" + id);
  const std::string relative = "/" + fs::relative(domain, mount).string() + "/" + label;
  EXPECT_EQ(platform::cgroupOf(root), relative + ".root");
  EXPECT_EQ(platform::cgroupOf(watch), relative + ".watch");
  EXPECT_TRUE(fs::exists(runtime / "cordwell" / (label + ".root")));
  EXPECT_EQ(fs::exists(sharedDomain), sharedDomainExisted) << "no root step is needed";

  closeInput(session);
  while (readLine(session, kWaitMs)) {
  }
  EXPECT_EQ(waitExit(session, kWaitMs), 0);
  // Nothing of the session stays in the domain (which itself may stay, empty, as the
  // user's place for jobs, as long as the subtree does).
  EXPECT_TRUE(eventually([&] { return cgroupsIn(domain).empty(); })) << cgroupsIn(domain);
  // The session's clean-up, which steps out of the watch agent's job into the domain to
  // boot the agents out, may still be finishing there: it leaves, too.
  EXPECT_TRUE(eventually([&] { return !fs::exists(domain) || membersOf(domain).empty(); }))
      << membersOf(domain);
  EXPECT_FALSE(fs::exists(runtime / "cordwell" / (label + ".root")));
  EXPECT_FALSE(fs::exists(runtime / "cordwell" / (label + ".watch")));
  EXPECT_FALSE(fs::exists(dir));

  for (const fs::path& cgroup :
       {domain, scope, scope.parent_path(), service, service.parent_path(), slice}) {
    if (cgroup == domain && !fs::exists(domain)) continue;
    EXPECT_EQ(rmdir(cgroup.c_str()), 0) << cgroup;
  }
  if (madeRuntime) fs::remove_all(runtime);
}

}  // namespace
}  // namespace cordwell::test
