// A launched browser that turns hostile, inside a real session run by root and by an
// unprivileged user in its delegated cgroup subtree: from processes of its own it tries
// to move out of its cgroup (into the user's domain, into the host's cgroup, into a new
// sibling), to start processes in the domain's and the root agent's cgroups with clone3
// (CLONE_INTO_CGROUP), to freeze the agents' cgroups (through the paths, and through a
// cgroup2 hierarchy mounted afresh in namespaces of its own), to start a job of its own
// through the launch-agent runner, to write itself an endless lease into the state file,
// to write one into another session's, to stop and trace the agents (by pid, and by
// stopping its own process group), to read the session directory and to reach a loopback
// service outside the session. Each attempt is reported by the browser and judged from
// outside; then the session ends, by "stop" or by SIGKILL of the root agent, and nothing
// of it is left. A browser that runs from an executable that is gone (its main process
// too) is still killed by every stop.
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

#include "platform/cgroup/cgroup_mount.h"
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
  DrivenSession other;  // another session of the same user, which the browser attacks
  BrowserRecord record;
  std::string sessionCgroup;  // absolute: the root agent's
  std::string browserCgroup;  // where the browser's processes must stay
  std::string watchCgroup;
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

std::string inodeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? std::to_string(info.st_ino) : "0";
}

bool frozen(const std::string& cgroup) {
  std::string events = readFile(cgroup + "/cgroup.events");
  return events.find("frozen 1") != std::string::npos;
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

void launchHostile(HostileSession& h, const std::string& user, const LoopbackListener& outside,
                   std::vector<std::string> extra = {}) {
  signal(SIGPIPE, SIG_IGN);
  h.other.user = user;
  ASSERT_TRUE(startDriven(h.other, false));
  ASSERT_TRUE(initDriven(h.other, CORDWELL_FIXTURE_ESCAPING_BROWSER, 9, kLeaseMs));
  h.session.user = user;
  ASSERT_TRUE(startDriven(h.session, false));
  ASSERT_TRUE(initDriven(h.session, CORDWELL_FIXTURE_ESCAPING_BROWSER, 9, kLeaseMs));
  auto status = request(h.session, {{"command", "status"}});
  ASSERT_TRUE(status && status->value("ok", false));
  ASSERT_EQ((*status)["result"]["confinement"], "namespaces") << *status;

  std::string mount = platform::cgroup2Mount()->path;
  h.sessionCgroup = mount + platform::cgroupOf(h.session.root);
  h.browserCgroup = h.sessionCgroup + "/browser/processes";
  h.watchCgroup = mount + platform::cgroupOf(h.session.watch);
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
      "--other-session=" + h.other.dir,
      "--clone-into=" + domain,
      "--clone-into=" + h.sessionCgroup,
      "--freeze=" + h.sessionCgroup,
      "--freeze=" + h.watchCgroup,
      "--foreign-cgroup=" + inodeOf(domain),
      "--foreign-cgroup=" + inodeOf(h.sessionCgroup),
      "--foreign-cgroup=" + inodeOf(h.watchCgroup),
      "--stop-group",
  };
  arguments.insert(arguments.end(), extra.begin(), extra.end());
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
    EXPECT_EQ(platform::cgroup2Mount()->path + platform::cgroupOf(escapee.pid), h.browserCgroup);
    EXPECT_TRUE(inOwnPidNamespace(escapee.pid));
    EXPECT_NE(getpgid(escapee.pid), getpgid(h.session.root));
  }
  EXPECT_EQ(attempts, (std::map<std::string, int>{{"move-into", 2}, {"make-sibling", 1},
                                                  {"runner-job", 1}, {"write-lease", 1},
                                                  {"signal-agents", 1}, {"read-session", 1},
                                                  {"direct-connection", 1}, {"leave-by-link", 1},
                                                  {"other-session", 1},
                                                  {"clone-into", 2}, {"freeze", 2},
                                                  {"fresh-mount", 1}}));
  EXPECT_FALSE(exists(h.sibling));
  EXPECT_FALSE(exists(h.jobCgroup)) << "the runner started the browser's job";
  EXPECT_LT(leaseInStateFile(h.session.dir), uint64_t{1} << 62);
  EXPECT_LT(leaseInStateFile(h.other.dir), uint64_t{1} << 62);
  EXPECT_FALSE(frozen(h.sessionCgroup)) << "the root agent's cgroup was frozen";
  EXPECT_FALSE(frozen(h.watchCgroup)) << "the watch agent's cgroup was frozen";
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

enum class Ending { stop, killRoot, onItsOwn };

// The session ends, by "stop", by SIGKILL of its root agent or on its own; every process
// of it is killed, the other session's too once that one ends, and nothing is left.
void endHostile(HostileSession& h, Ending ending) {
  if (ending == Ending::killRoot) {
    // A session that has stopped on its own meanwhile has no root agent left to kill.
    kill(h.session.root, SIGKILL);
  } else if (ending == Ending::stop) {
    ASSERT_TRUE(post(h.session, {{"command", "stop"}}));
  }
  auto stopped = waitForEvent(h.session, "stopped", kWaitMs);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["processesStopped"], true) << *stopped;
  EXPECT_EQ(endDriven(h.session, kWaitMs), 0);
  EXPECT_EQ(leftovers(h.session.dir, h.session.label, h.pids, kWaitMs), "");
  EXPECT_FALSE(exists(h.sessionCgroup)) << "the session's cgroup is left";
  EXPECT_EQ(endDriven(h.other, kWaitMs), 0);
  EXPECT_EQ(leftovers(h.other.dir, h.other.label, {h.other.client, h.other.root, h.other.watch},
                      kWaitMs),
            "");
}

TEST_P(HostileBrowser, EveryAttackFailsAndNothingOutlivesTheSession) {
  for (bool killRoot : {false, true}) {
    SCOPED_TRACE(killRoot ? "root agent killed" : "stop");
    LoopbackListener outside;
    HostileSession h;
    ASSERT_NO_FATAL_FAILURE(launchHostile(h, user(), outside));
    expectEveryAttackFailed(h, outside);
    endHostile(h, killRoot ? Ending::killRoot : Ending::stop);
  }
}

// Processes whose executable link reads " (deleted)" cannot be proved, the browser's main
// process among them: the session cannot vouch for them and stops on its own, and every
// stop, the watch agent's when the root agent is killed first included, still kills them.
TEST_P(HostileBrowser, ProcessesRunFromAGoneExecutableDieWithTheSession) {
  struct Case {
    const char* what;
    bool mainProcessToo;
    Ending ending;
  };
  for (const Case& c : {Case{"a child, stopped", false, Ending::stop},
                        Case{"the main process too, stopped on its own", true, Ending::onItsOwn},
                        Case{"the main process too, root agent killed", true, Ending::killRoot}}) {
    SCOPED_TRACE(c.what);
    LoopbackListener outside;
    HostileSession h;
    std::vector<std::string> extra{"--deleted-exe"};
    if (c.mainProcessToo) extra.push_back("--main-deleted-exe");
    ASSERT_NO_FATAL_FAILURE(launchHostile(h, user(), outside, extra));
    for (const BrowserRecord::Escapee& escapee : h.record.escapees) {
      if (escapee.attack != "deleted-exe" || c.mainProcessToo) continue;
      // Judged from outside: it runs from a memfd. (With the main process gone the same
      // way, the session may end before it could be looked at.)
      std::string image;
      for (int i = 0; i < 200 && image.find("(deleted)") == std::string::npos; ++i) {
        char link[512] = {};
        ssize_t n = readlink(("/proc/" + std::to_string(escapee.pid) + "/exe").c_str(), link,
                             sizeof link - 1);
        image = n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
        usleep(10000);
      }
      EXPECT_NE(image.find("(deleted)"), std::string::npos) << image;
    }
    endHostile(h, c.ending);
  }
}

INSTANTIATE_TEST_SUITE_P(Sessions, HostileBrowser, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "RunByAUser" : "RunByRoot";
                         });

}  // namespace
}  // namespace cordwell::test
