// A process of the session's user outside every sandbox: it cannot trace the agents nor
// take their descriptors, since they are not dumpable. The one process the root agent
// starts that must be dumpable for a moment (the one that makes the browser's user
// namespace and writes its id maps) holds none of the agent's descriptors then: a spy of
// the user that grabs every descriptor it can from the agent's children, over many
// session starts, gets nothing of the agent's.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/driven_session.h"
#include "support/process_helpers.h"
#include "support/temp_dir.h"

namespace cordwell::test {
namespace {

constexpr char kUser[] = "daemon";
constexpr int kLeaseMs = 60000;
constexpr int kWaitMs = 30000;
constexpr int kSessions = 10;

pid_t startSpy(const passwd& account, pid_t agent, const std::string& record) {
  pid_t spy = fork();
  if (spy == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(account.pw_gid, account.pw_gid, account.pw_gid) != 0 ||
        setresuid(account.pw_uid, account.pw_uid, account.pw_uid) != 0) {
      _exit(126);
    }
    execl(CORDWELL_FIXTURE_DESCRIPTOR_SPY, CORDWELL_FIXTURE_DESCRIPTOR_SPY,
          std::to_string(agent).c_str(), record.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return spy;
}

// What each open descriptor of `pid` is, as /proc shows it to root.
std::set<std::string> descriptorsOf(pid_t pid) {
  std::set<std::string> found;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* fds = opendir(dir.c_str())) {
    while (dirent* entry = readdir(fds)) {
      char what[512] = {};
      ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), what, sizeof what - 1);
      if (n > 0) found.insert(std::string(what, static_cast<size_t>(n)));
    }
    closedir(fds);
  }
  return found;
}

TEST(SameUser, TakesNoDescriptorOfTheRootAgentFromWhatItStarts) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run sessions as another user";
  const passwd* account = getpwnam(kUser);
  ASSERT_NE(account, nullptr);
  signal(SIGPIPE, SIG_IGN);
  for (int round = 0; round < kSessions; ++round) {
    SCOPED_TRACE("session " + std::to_string(round));
    DrivenSession session;
    session.user = kUser;
    ASSERT_TRUE(startDriven(session, false));
    TempDir scratch;
    ASSERT_EQ(chown(scratch.path().c_str(), account->pw_uid, account->pw_gid), 0);
    const std::string record = scratch / "taken";
    pid_t spy = startSpy(*account, session.root, record);
    ASSERT_GT(spy, 0);
    bool initialised = initDriven(session, CORDWELL_FIXTURE_FAKE_BROWSER, 9, kLeaseMs);
    std::set<std::string> agents = descriptorsOf(session.root);
    kill(spy, SIGKILL);
    waitpid(spy, nullptr, 0);
    EXPECT_TRUE(initialised);

    std::istringstream taken(readFile(record));
    std::string line;
    while (std::getline(taken, line)) {
      std::string what = line.substr(line.find(' ', line.find(' ') + 1) + 1);
      // The standard streams (/dev/null) and the browser cgroup's directory and member list,
      // which the namespace process keeps, are the user's to open anyway.
      if (what == "/dev/null" || what.ends_with("/browser/processes/cgroup.procs") ||
          what.ends_with("/browser/processes")) {
        continue;
      }
      EXPECT_EQ(agents.count(what), 0u) << "the spy took the agent's " << line;
    }
    EXPECT_EQ(endDriven(session, kWaitMs), 0);
  }
}

}  // namespace
}  // namespace cordwell::test
