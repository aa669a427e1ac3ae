// The agents start from an environment of the runner's making, as a service manager's
// jobs do: nothing the host had in its environment reaches them (and so nothing reaches
// what they start). Read from outside, as root, in /proc/<agent>/environ.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/driven_session.h"
#include "support/process_helpers.h"

namespace cordwell::test {
namespace {

constexpr char kHostVariable[] = "CORDWELL_HOST_ONLY";

std::set<std::string> environmentOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
  std::set<std::string> entries;
  std::string entry;
  while (std::getline(file, entry, '\0')) entries.insert(entry);
  return entries;
}

class AgentEnvironment : public ::testing::TestWithParam<bool> {};

TEST_P(AgentEnvironment, IsTheRunnersOwnNotTheHosts) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read the agents' environment";
  std::string user = GetParam() ? "daemon" : "";
  const passwd* account = getpwnam(user.empty() ? "root" : user.c_str());
  ASSERT_NE(account, nullptr);
  std::string home = std::string("HOME=") + account->pw_dir;
  std::string name = account->pw_name;

  // What the host has in its environment, the session it starts inherits.
  const char* ownHome = getenv("HOME");
  std::string savedHome = ownHome != nullptr ? ownHome : "";
  setenv(kHostVariable, "a host secret", 1);
  setenv("HOME", "/host/home", 1);
  DrivenSession s;
  s.user = user;
  bool started = startDriven(s, false);
  unsetenv(kHostVariable);
  if (ownHome != nullptr) {
    setenv("HOME", savedHome.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  ASSERT_TRUE(started);

  for (pid_t agent : {s.root, s.watch}) {
    std::set<std::string> environment = environmentOf(agent);
    ASSERT_FALSE(environment.empty()) << "agent " << agent;
    for (const std::string& entry : environment) {
      EXPECT_EQ(entry.find(kHostVariable), std::string::npos) << "agent " << agent;
    }
    EXPECT_EQ(environment, (std::set<std::string>{
                               "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                               "LANG=C.UTF-8", home, "USER=" + name, "LOGNAME=" + name,
                               std::string("SHELL=") + account->pw_shell}))
        << "agent " << agent;
  }
  EXPECT_EQ(endDriven(s), 0);
  EXPECT_EQ(leftovers(s.dir, s.label, {s.client, s.root, s.watch}, 20000), "");
}

INSTANTIATE_TEST_SUITE_P(AsRootAndAsAUser, AgentEnvironment, ::testing::Bool());

}  // namespace
}  // namespace cordwell::test
