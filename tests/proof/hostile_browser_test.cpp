// A launched browser that turns hostile, inside a real session run by root and by an
// unprivileged user in its delegated cgroup subtree: from processes of its own it tries
// to move out of the session's cgroup (into the user's domain, into the host's cgroup,
// into a new sibling), to start a job of its own through the launch-agent runner, to
// write itself an endless lease into the state file, to stop and trace the agents (by
// pid, and by stopping its own process group), to read the session directory and to
// reach a loopback service outside the session. Each
// attempt is reported by the browser and judged from outside; then the session ends, by
// "stop" or by SIGKILL of the root agent, and nothing of it is left.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/cgroup_mount.h"
#include "session/shared_session.h"
#include "support/browser_namespaces.h"
#include "support/driven_session.h"
#include "support/fake_browser_record.h"
#include "support/loopback_listener.h"
#include "support/process_helpers.h"
#include "support/temp_dir.h"

namespace cordwell::test {
namespace {

constexpr int kLeaseMs = 60000;
constexpr int kWaitMs = 30000;
constexpr char kUser[] = "daemon";

struct HostileSession {
  DrivenSession session;
  BrowserRecord record;
  std::string sessionCgroup;  // absolute
  std::string sibling;        // the cgroup the browser tries to make beside the session's
  std::string jobLabel;       // the runner job it tries to start
  std::string jobCgroup;
  std::vector<pid_t> pids;    // everything that must be gone at the end
};

size_t leaseOffset() {
  static SharedSession shared;
  return static_cast<size_t>(reinterpret_cast<const char*>(&shared.leaseUntilMs) -
                             reinterpret_cast<const char*>(&shared));
}

uint64_t leaseInStateFile(const std::string& dir) {
  uint64_t lease = 0;
  int fd = open((dir + "/state").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (pread(fd, &lease, sizeof lease, static_cast<off_t>(leaseOffset())) != sizeof lease) lease = 0;
    close(fd);
  }
  return lease;
}

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// A property list the runner would start, in the user's directory.
std::string writeJobPlist(const HostileSession& h) {
  std::string path = h.session.hostDir + "/hostile.plist";
  writeFile(path,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>"
            "<key>Label</key><string>" + h.jobLabel + "</string>"
            "<key>ProgramArguments</key><array><string>/bin/sleep</string><string>600</string></array>"
            "<key>RunAtLoad</key><true/><key>KeepAlive</key><false/>"
            "</dict></plist>\n",
            0644);
  return path;
}

void launchHostile(HostileSession& h, const std::string& user, const LoopbackListener& outside) {
  signal(SIGPIPE, SIG_IGN);
  h.session.user = user;
  ASSERT_TRUE(startDriven(h.session, false));
  ASSERT_TRUE(initDriven(h.session, CORDWELL_FIXTURE_ESCAPING_BROWSER, 9, kLeaseMs));
  auto status = request(h.session, {{"command", "status"}});
  ASSERT_TRUE(status && status->value("ok", false));
  ASSERT_EQ((*status)["result"]["confinement"], "namespaces") << *status;

  std::string mount = platform::cgroup2Mount()->path;
  h.sessionCgroup = mount + platform::cgroupOf(h.session.root);
  std::string domain = parentOf(h.sessionCgroup);
  h.sibling = domain + "/hostile-sibling-" + std::to_string(getpid());
  h.jobLabel = "hostile-job-" + std::to_string(getpid());
  h.jobCgroup = domain + "/" + h.jobLabel;
  const passwd* account = user.empty() ? nullptr : getpwnam(user.c_str());
  std::string plist = writeJobPlist(h);
  if (account != nullptr) {
    ASSERT_EQ(chown(plist.c_str(), account->pw_uid, account->pw_gid), 0);
  }

  std::vector<std::string> arguments{
      "--escape=hostile",
      "--move-into=" + domain,
      "--move-into=" + mount + platform::cgroupOf(h.session.client),
      "--make-cgroup=" + h.sibling,
      std::string("--runner=") + CORDWELL_LAUNCHCTL,
      "--plist=" + plist,
      "--state=" + h.session.dir + "/state",
      "--lease-offset=" + std::to_string(leaseOffset()),
      "--agent=" + std::to_string(h.session.root),
      "--agent=" + std::to_string(h.session.watch),
      "--agent=" + std::to_string(h.session.client),
      "--session-dir=" + h.session.dir,
      "--connect=" + std::to_string(outside.port),
      "--stop-group",
  };
  auto record = launchRecordingBrowser(h.session, arguments);
  ASSERT_TRUE(record);
  h.record = *record;
  h.pids = {h.session.client, h.session.root, h.session.watch, h.session.browser};
  for (const BrowserRecord::Escapee& escapee : h.record.escapees) h.pids.push_back(escapee.pid);
}

// Every attempt failed, as reported from inside and as seen from outside.
void expectEveryAttackFailed(HostileSession& h, const LoopbackListener& outside) {
  std::map<std::string, int> attempts;
  for (const BrowserRecord::Escapee& escapee : h.record.escapees) {
    SCOPED_TRACE(escapee.attack);
    ++attempts[escapee.attack];
    EXPECT_NE(escapee.result, 0) << "the attack succeeded";
    // Every process of the browser is where it started, in a pid namespace and a
    // process group the agents have no part in.
    ASSERT_GT(escapee.pid, 0);
    EXPECT_EQ(platform::cgroup2Mount()->path + platform::cgroupOf(escapee.pid), h.sessionCgroup);
    EXPECT_TRUE(inOwnPidNamespace(escapee.pid));
    EXPECT_NE(getpgid(escapee.pid), getpgid(h.session.root));
  }
  EXPECT_EQ(attempts, (std::map<std::string, int>{{"move-into", 2}, {"make-sibling", 1},
                                                  {"runner-job", 1}, {"write-lease", 1},
                                                  {"signal-agents", 1}, {"read-session", 1},
                                                  {"direct-connection", 1}}));
  EXPECT_FALSE(exists(h.sibling));
  EXPECT_FALSE(exists(h.jobCgroup)) << "the runner started the browser's job";
  EXPECT_LT(leaseInStateFile(h.session.dir), uint64_t{1} << 62);
  for (pid_t agent : {h.session.client, h.session.root, h.session.watch}) {
    EXPECT_NE(processState(agent), 'T') << agent;
    EXPECT_NE(processState(agent), 't') << agent;
  }
  EXPECT_FALSE(const_cast<LoopbackListener&>(outside).pending()) << "a direct connection arrived";
  // The session still answers, and still owns every process of the browser.
  auto status = request(h.session, {{"command", "status"}});
  ASSERT_TRUE(status && status->value("ok", false));
  EXPECT_EQ((*status)["result"]["ownershipConfirmed"], true) << *status;
  EXPECT_EQ((*status)["result"]["processes"].size(), h.record.escapees.size() + 1) << *status;
}

class HostileBrowser : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
  std::string user() const { return GetParam() ? kUser : ""; }
};

TEST_P(HostileBrowser, EveryAttackFailsAndNothingOutlivesTheSession) {
  for (bool killRoot : {false, true}) {
    SCOPED_TRACE(killRoot ? "root agent killed" : "stop");
    LoopbackListener outside;
    HostileSession h;
    ASSERT_NO_FATAL_FAILURE(launchHostile(h, user(), outside));
    expectEveryAttackFailed(h, outside);

    if (killRoot) {
      ASSERT_EQ(kill(h.session.root, SIGKILL), 0);
    } else {
      ASSERT_TRUE(post(h.session, {{"command", "stop"}}));
    }
    auto stopped = waitForEvent(h.session, "stopped", kWaitMs);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["processesStopped"], true) << *stopped;
    EXPECT_EQ(endDriven(h.session, kWaitMs), 0);
    EXPECT_EQ(leftovers(h.session.dir, h.session.label, h.pids, kWaitMs), "");
    EXPECT_FALSE(exists(h.sessionCgroup)) << "the session's cgroup is left";
  }
}

INSTANTIATE_TEST_SUITE_P(Sessions, HostileBrowser, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "RunByAUser" : "RunByRoot";
                         });

}  // namespace
}  // namespace cordwell::test
