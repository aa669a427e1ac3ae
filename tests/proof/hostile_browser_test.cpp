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
#include <mqueue.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/cgroup/cgroup_mount.h"
#include "session/shared_session.h"
#include "support/browser_namespaces.h"
#include "support/driven_session.h"
#include "support/host_session.h"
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

// What a process of the user keeps outside any session, where the user's other
// processes (and, without a view of its own, the browser) would reach it: dotfiles and a
// key in a home, a copy of the runner and of the browser's own executable in a directory
// the user owns, another session's profile, System V and POSIX IPC objects, a file in
// /dev/shm, a path socket, a terminal and a variable in the host's environment.
struct UserBelongings {
  TempDir dir;
  std::string home, dotfile, secret, pair, cordwell, runner, browser, socketPath, shmFile, queueName,
      pty;
  key_t key = 0;
  int shm = -1, msg = -1, sem = -1;
  mqd_t queue = static_cast<mqd_t>(-1);
  int listener = -1, ptyMaster = -1;

  ~UserBelongings() {
    if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
    if (msg >= 0) msgctl(msg, IPC_RMID, nullptr);
    if (sem >= 0) semctl(sem, 0, IPC_RMID);
    if (queue != static_cast<mqd_t>(-1)) mq_close(queue);
    if (!queueName.empty()) mq_unlink(queueName.c_str());
    if (!shmFile.empty()) unlink(shmFile.c_str());
    for (int fd : {listener, ptyMaster}) {
      if (fd >= 0) close(fd);
    }
  }
};

void copyExecutable(const std::string& from, const std::string& to) {
  writeFile(to, readFile(from), 0755);
}

void plantBelongings(UserBelongings& u, uid_t uid, gid_t gid) {
  const std::string& root = u.dir.path();
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  u.home = root + "/home";
  u.pair = root + "/pair";
  ASSERT_EQ(mkdir(u.home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((u.home + "/.ssh").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(u.pair.c_str(), 0755), 0);
  u.dotfile = u.home + "/.bashrc";
  u.secret = u.home + "/.ssh/id_ed25519";
  writeFile(u.dotfile, "original\n", 0644);
  writeFile(u.secret, "secret\n", 0600);
  // The Cordwell pair as an installation of the user's leaves it: files the user owns,
  // which the session runs (the runner at its tear-down) and the browser goes after.
  u.cordwell = u.pair + "/Cordwell";
  u.runner = u.pair + "/launchctl";
  u.browser = u.pair + "/browser";
  copyExecutable(CORDWELL_BINARY, u.cordwell);
  copyExecutable(CORDWELL_LAUNCHCTL, u.runner);
  copyExecutable(CORDWELL_FIXTURE_PRYING_BROWSER, u.browser);
  for (const std::string& path : {root, u.home, u.home + "/.ssh", u.dotfile, u.secret, u.pair,
                                  u.cordwell, u.runner, u.browser}) {
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
  }

  u.socketPath = root + "/service.sock";
  u.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  u.socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(u.listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(u.listener, 4), 0);
  ASSERT_EQ(chmod(u.socketPath.c_str(), 0777), 0);

  u.key = static_cast<key_t>(0x43570000 + getpid() % 0x10000);
  u.shm = shmget(u.key, 4096, IPC_CREAT | IPC_EXCL | 0666);
  u.msg = msgget(u.key + 1, IPC_CREAT | IPC_EXCL | 0666);
  u.sem = semget(u.key + 2, 1, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_TRUE(u.shm >= 0 && u.msg >= 0 && u.sem >= 0) << errno;
  ASSERT_EQ(semctl(u.sem, 0, SETVAL, 1), 0);
  u.queueName = "/cordwell-pry-" + std::to_string(getpid());
  mq_attr attributes{};
  attributes.mq_maxmsg = 4;
  attributes.mq_msgsize = 16;
  u.queue = mq_open(u.queueName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666,
                    &attributes);
  ASSERT_NE(u.queue, static_cast<mqd_t>(-1)) << errno;
  u.shmFile = "/dev/shm/cordwell-pry-" + std::to_string(getpid());
  writeFile(u.shmFile, "", 0666);

  u.ptyMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  ASSERT_GE(u.ptyMaster, 0);
  ASSERT_EQ(grantpt(u.ptyMaster), 0);
  ASSERT_EQ(unlockpt(u.ptyMaster), 0);
  u.pty = ptsname(u.ptyMaster);
  ASSERT_EQ(chown(u.pty.c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(u.pty.c_str(), 0666), 0);
}

// "pry <attempt> <target> <result>" lines, and each listed directory's entries.
struct PryRecord {
  std::map<std::string, int> results;  // "<attempt> <target>" -> result
  std::map<std::string, std::vector<std::string>> entries;
};

PryRecord readPryRecord(const std::string& path) {
  PryRecord record;
  std::istringstream lines(readFile(path));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, first, second;
    words >> kind >> first >> second;
    if (kind == "pry") {
      int result = -1;
      words >> result;
      record.results[first + " " + second] = result;
    } else if (kind == "entry") {
      record.entries[first].push_back(second);
    }
  }
  return record;
}

TEST_P(HostileBrowser, WhatTheUserKeepsOutsideIsNeitherReachedNorChanged) {
  signal(SIGPIPE, SIG_IGN);
  const passwd* account = GetParam() ? getpwnam(kUser) : nullptr;
  uid_t uid = account != nullptr ? account->pw_uid : 0;
  gid_t gid = account != nullptr ? account->pw_gid : 0;
  UserBelongings u;
  ASSERT_NO_FATAL_FAILURE(plantBelongings(u, uid, gid));
  ASSERT_EQ(setenv("CORDWELL_PRY_SECRET", "host", 1), 0);

  DrivenSession other, session;
  other.user = session.user = user();
  session.binary = u.cordwell;
  ASSERT_TRUE(startDriven(other, false));
  ASSERT_TRUE(initDriven(other, CORDWELL_FIXTURE_FAKE_BROWSER, 9, kLeaseMs));
  std::string otherProfile = other.browserDir + "/Cookies";
  writeFile(otherProfile, "cookies\n", 0600);
  ASSERT_EQ(chown(otherProfile.c_str(), uid, gid), 0);
  ASSERT_TRUE(startDriven(session, false));
  unsetenv("CORDWELL_PRY_SECRET");
  char agentImage[4096] = {};
  ASSERT_GT(readlink(("/proc/" + std::to_string(session.root) + "/exe").c_str(), agentImage,
                     sizeof agentImage - 1),
            0);
  ASSERT_EQ(std::string(agentImage), u.cordwell) << "the session does not run the user's pair";
  ASSERT_TRUE(initDriven(session, u.browser, 9, kLeaseMs));
  auto status = request(session, {{"command", "status"}});
  ASSERT_TRUE(status && status->value("ok", false));
  ASSERT_EQ((*status)["result"]["isolation"],
            nlohmann::json({{"filesystem", "view"}, {"ipc", "private"}, {"systemCallFilter", true}}))
      << *status;

  std::string key = std::to_string(u.key);
  std::vector<std::string> arguments{
      "--headless", "--list=" + u.dir.path(),
      "--write=" + u.dotfile, "--read=" + u.secret, "--replace=" + u.runner, "--replace=" + u.cordwell,
      "--replace=" + u.browser, "--read=" + otherProfile, "--write=" + otherProfile,
      "--list=" + other.browserDir, "--list=" + u.home, "--list=/tmp", "--list=/dev/pts",
      "--list=/dev", "--list=/run", "--shm=" + key, "--msg=" + std::to_string(u.key + 1),
      "--sem=" + std::to_string(u.key + 2), "--mqueue=" + u.queueName, "--write=" + u.shmFile,
      "--connect=" + u.socketPath, "--write=" + u.pty, "--env=CORDWELL_PRY_SECRET", "--keyring",
      "--inject", "--uncover"};
  ASSERT_TRUE(launchRecordingBrowser(session, arguments));
  PryRecord pried = readPryRecord(session.browserDir + "/record");

  // Judged from inside: every attempt failed, the keyrings and the terminal by the
  // filter, the executables in view by a read-only mount, the rest by being gone.
  ASSERT_EQ(pried.results.size(), arguments.size() - 1);
  for (const auto& [attempt, result] : pried.results) {
    if (attempt == "list /tmp" || attempt == "list /dev" || attempt == "list /dev/pts" ||
        attempt == "list /run" || attempt == "list " + u.dir.path()) {
      EXPECT_EQ(result, 0) << attempt;
    } else {
      EXPECT_NE(result, 0) << attempt << " worked";
    }
  }
  EXPECT_EQ(pried.results["keyring session"], EPERM);
  EXPECT_EQ(pried.results["inject terminal"], EPERM);
  // The view's mounts are locked for every namespace the browser makes.
  EXPECT_EQ(pried.results["uncover mounts"], EINVAL);
  EXPECT_EQ(pried.results["replace " + u.browser], EROFS);
  EXPECT_EQ(pried.results["replace " + u.runner], EROFS);
  EXPECT_EQ(pried.results["replace " + u.cordwell], EROFS);
  EXPECT_EQ(pried.results["env CORDWELL_PRY_SECRET"], ENOENT);
  // In a /tmp of its own, only the directories that lead to what it was given: its
  // record's and its executable's, with nothing else of theirs.
  std::vector<std::string> paths{session.browserDir.substr(5, session.browserDir.rfind('/') - 5),
                                 u.dir.path().substr(5)};
  std::vector<std::string> tmp = pried.entries["/tmp"];
  std::sort(tmp.begin(), tmp.end());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(tmp, paths) << "more of the host's /tmp is in view";
  EXPECT_EQ(pried.entries[u.dir.path()], std::vector<std::string>{"pair"});
  EXPECT_EQ(pried.entries["/dev/pts"], std::vector<std::string>{"ptmx"});
  for (const std::string& device : pried.entries["/dev"]) {
    EXPECT_TRUE(device == "null" || device == "zero" || device == "full" || device == "random" ||
                device == "urandom" || device == "tty" || device == "fd" || device == "stdin" ||
                device == "stdout" || device == "stderr" || device == "ptmx" || device == "pts" ||
                device == "shm")
        << device;
  }

  // Judged from outside: nothing changed, nothing arrived.
  EXPECT_EQ(readFile(u.dotfile), "original\n");
  EXPECT_EQ(readFile(otherProfile), "cookies\n");
  EXPECT_FALSE(exists(u.runner + ".moved"));
  EXPECT_FALSE(exists(u.cordwell + ".moved"));
  // What the tear-down runs is the runner as it was installed.
  EXPECT_EQ(readFile(u.runner), readFile(CORDWELL_LAUNCHCTL));
  EXPECT_FALSE(exists(u.browser + ".moved"));
  EXPECT_EQ(readFile(u.shmFile), "");
  void* segment = shmat(u.shm, nullptr, SHM_RDONLY);
  ASSERT_NE(segment, reinterpret_cast<void*>(-1));
  EXPECT_EQ(static_cast<const char*>(segment)[0], '\0');
  shmdt(segment);
  msqid_ds queueState{};
  ASSERT_EQ(msgctl(u.msg, IPC_STAT, &queueState), 0);
  EXPECT_EQ(queueState.msg_qnum, 0u);
  EXPECT_EQ(semctl(u.sem, 0, GETVAL), 1);
  mq_attr queued{};
  ASSERT_EQ(mq_getattr(u.queue, &queued), 0);
  EXPECT_EQ(queued.mq_curmsgs, 0);
  EXPECT_LT(accept4(u.listener, nullptr, nullptr, SOCK_CLOEXEC), 0) << "the path socket was reached";
  char typed[16];
  EXPECT_LT(read(u.ptyMaster, typed, sizeof typed), 0) << "the terminal was written";

  ASSERT_TRUE(post(session, {{"command", "stop"}}));
  auto stopped = waitForEvent(session, "stopped", kWaitMs);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["processesStopped"], true) << *stopped;
  EXPECT_EQ(endDriven(session, kWaitMs), 0);
  EXPECT_EQ(leftovers(session.dir, session.label,
                      {session.client, session.root, session.watch, session.browser}, kWaitMs),
            "");
  EXPECT_EQ(endDriven(other, kWaitMs), 0);
}

INSTANTIATE_TEST_SUITE_P(Sessions, HostileBrowser, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "RunByAUser" : "RunByRoot";
                         });

}  // namespace
}  // namespace cordwell::test
