// Sessions without root: scripts/delegate-cgroup hands the per-user subtree to a user,
// whose runner then loads and unloads jobs there by itself.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "launchctl/runner_fixture.h"
#include "platform/cgroup/cgroup_members.h"
#include "platform/cgroup/cgroup_mount.h"

namespace cordwell::test {
namespace {

uid_t statusUid(int pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t field = status.find("\nUid:");
  return field == std::string::npos ? static_cast<uid_t>(-1)
                                    : static_cast<uid_t>(std::stoul(status.substr(field + 5)));
}

TEST(DelegatedRunnerTest, AnUnprivilegedUserRunsAndStopsJobsInTheDelegatedSubtree) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "delegating needs root";
  const struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no unprivileged user on this machine";
  if (!othersCanRun(CORDWELL_LAUNCHCTL)) GTEST_SKIP() << "the built runner is private to its owner";
  const uid_t uid = nobody->pw_uid;
  const std::string domain =
      platform::cgroup2Mount()->path + "/cordwell.gui-" + std::to_string(uid);
  const bool domainExisted = std::filesystem::exists(domain);

  TempDir scratch;
  const std::string dir = scratch.path();
  chmod(dir.c_str(), 0755);  // the user reads the property list from here
  const std::string label = "test.delegated." + std::to_string(getpid());
  const std::string plist = dir + "/job.plist";
  writeFile(plist, sleeperJobXml(label), 0644);
  auto asNobody = [](const std::vector<std::string>& arguments) {
    return runnerAs("nobody", arguments);
  };
  const std::string target = "gui/" + std::to_string(uid);

  EXPECT_EQ(asNobody({"bootstrap", "gui/0", plist}).status, EPERM);
  ASSERT_EQ(asNobody({"bootstrap", target, plist}).status, 0);
  std::vector<int> members = platform::cgroupProcs(domain + "/" + label);
  EXPECT_EQ(members.size(), 1u);
  for (int pid : members) EXPECT_EQ(statusUid(pid), uid);
  EXPECT_EQ(asNobody({"bootout", target + "/" + label}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(domain + "/" + label));
  // Its entry is gone.
  for (const std::string& registry : runnerRegistries(uid)) {
    EXPECT_FALSE(std::filesystem::exists(registry + "/" + label)) << registry;
  }
  EXPECT_EQ(asNobody({"bootout", target + "/" + label}).status, ESRCH);

  if (!domainExisted) rmdir(domain.c_str());
}

// What the delegation does not contain: the kernel lets a process move between any two
// cgroups whose common ancestor's member list its user may write, and in a delegated
// subtree that is the user's own. A job's process of that user can therefore leave its
// job's cgroup for the domain, and then neither the job's stop nor the bootout reaches it.
TEST(DelegatedRunnerTest, AProcessOfTheUserCanLeaveItsJobWithinTheDelegatedSubtree) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "delegating needs root";
  // Another user than the other tests', whose registry and subtree must stay their own.
  const struct passwd* user = getpwnam("daemon");
  if (user == nullptr) GTEST_SKIP() << "no user \"daemon\" on this machine";
  if (!othersCanRun(CORDWELL_LAUNCHCTL)) GTEST_SKIP() << "the built runner is private to its owner";
  const uid_t uid = user->pw_uid;
  const std::string domain =
      platform::cgroup2Mount()->path + "/cordwell.gui-" + std::to_string(uid);
  const bool domainExisted = std::filesystem::exists(domain);

  TempDir scratch;
  chmod(scratch.path().c_str(), 0777);  // the job writes its pid here
  const std::string pidFile = scratch / "escapee";
  const std::string label = "test.escape." + std::to_string(getpid());
  const std::string plist = scratch / "job.plist";
  // The job's process moves itself into the domain, notes its pid, and waits.
  const std::string script = "echo $$ > " + domain + "/cgroup.procs && echo $$ > " + pidFile +
                             ".partial && mv " + pidFile + ".partial " + pidFile +
                             " && exec sleep 600";
  writeFile(plist, plistXml({{"Label", xmlString(label)},
                             {"ProgramArguments", xmlStringArray({"/bin/sh", "-c", script})},
                             {"RunAtLoad", "<true/>"},
                             {"ExitTimeOut", "<integer>1</integer>"}}),
            0644);
  const std::string target = "gui/" + std::to_string(uid);
  ASSERT_EQ(runnerAs(user->pw_name, {"bootstrap", target, plist}).status, 0);
  std::string pidText;
  for (int i = 0; i < 500 && (pidText = readFile(pidFile)).empty(); ++i) usleep(20000);
  ASSERT_FALSE(pidText.empty()) << "the job did not move";
  const int escapee = std::stoi(pidText);
  EXPECT_EQ(platform::cgroupOf(escapee), "/cordwell.gui-" + std::to_string(uid));

  EXPECT_EQ(runnerAs(user->pw_name, {"bootout", target + "/" + label}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(domain + "/" + label));
  EXPECT_EQ(kill(escapee, 0), 0) << "the process that left its job was stopped after all";

  kill(escapee, SIGKILL);
  for (int i = 0; i < 500 && kill(escapee, 0) == 0; ++i) usleep(10000);
  if (!domainExisted) rmdir(domain.c_str());
}

}  // namespace
}  // namespace cordwell::test
