// The host's death ends its session, whoever holds the pipes it leaves behind: another
// process of the same user that reopened the host's ends through /proc/<host>/fd, and
// goes on renewing the lease and opening the network once the host is gone, speaks for
// nobody. Driven from outside against the real binary, behind the fake host (which
// starts Cordwell with its own pid, as a host does).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/driven_session.h"
#include "support/process_helpers.h"

namespace cordwell::test {
namespace {

constexpr int kLeaseMs = 4000;
constexpr int kWaitMs = 20000;

ino_t pipeInode(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode) ? info.st_ino : 0;
}

// Opens the pipe that `owner` holds as a descriptor, the same pipe as `target`, through
// /proc/<owner>/fd, with `flags`: as any process of the same user can. -1 when it has none.
int reopenPipeOf(pid_t owner, const std::string& target, int flags) {
  ino_t wanted = pipeInode(target);
  std::string fds = "/proc/" + std::to_string(owner) + "/fd";
  int found = -1;
  if (DIR* listing = opendir(fds.c_str())) {
    while (dirent* entry = readdir(listing)) {
      std::string path = fds + "/" + entry->d_name;
      if (entry->d_name[0] != '.' && wanted != 0 && pipeInode(path) == wanted) {
        found = open(path.c_str(), flags | O_CLOEXEC);
        break;
      }
    }
    closedir(listing);
  }
  return found;
}

TEST(HostDeath, EndsTheSessionThoughAnotherProcessHoldsTheHostsPipesAndRenewsTheLease) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  DrivenSession s;
  ASSERT_TRUE(startDriven(s, true));
  ASSERT_TRUE(initDriven(s, CORDWELL_FIXTURE_FAKE_BROWSER, 9, kLeaseMs));
  auto record = launchRecordingBrowser(s, {"--renderers=2"});
  ASSERT_TRUE(record.has_value());

  // The host's ends of the client session's standard input and output, reopened.
  pid_t host = s.host.pid;
  std::string client = "/proc/" + std::to_string(s.client) + "/fd/";
  int toClient = reopenPipeOf(host, client + "0", O_WRONLY);
  int fromClient = reopenPipeOf(host, client + "1", O_RDONLY);
  ASSERT_GE(toClient, 0);
  ASSERT_GE(fromClient, 0);

  kill(host, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  // From here on this process speaks on the host's pipes, renewing the lease as the host
  // did (every wait below renews it) and asking for the network.
  closeInput(s.host);
  close(s.host.output);
  s.host = HostedSession{};
  s.host.input = toClient;
  s.host.output = fromClient;
  post(s, {{"command", "network"}, {"enabled", true}});
  // Renewed all along, the lease would keep such a session alive: the client session
  // itself must end, its output with it.
  pump(s, 3 * kLeaseMs);
  EXPECT_TRUE(s.host.ended) << "the session outlived its host";

  std::vector<pid_t> pids{s.client, s.root, s.watch, s.browser};
  pids.insert(pids.end(), record->renderers.begin(), record->renderers.end());
  EXPECT_EQ(leftovers(s.dir, s.label, pids, kWaitMs), "");
  for (const nlohmann::json& event : s.events) {
    if (event.is_object() && event.contains("result")) {
      EXPECT_NE(event["result"].value("networkEnabled", false), true) << event.dump();
    }
  }
  close(toClient);
  close(fromClient);
}

}  // namespace
}  // namespace cordwell::test
