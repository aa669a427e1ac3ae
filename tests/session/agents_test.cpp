// The root agent's start-up, the watch agent and the session clean-up, each run as the
// real Cordwell against a session directory made here, in scratch cgroups of their own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "client/control_listener.h"
#include "ownership/coalition.h"
#include "ownership/identity.h"
#include "platform/cgroup/cgroup_mount.h"
#include "session/launch_agents.h"
#include "session/session_directory.h"
#include "session/shared_session.h"
#include "support/host_session.h"
#include "support/process_helpers.h"

namespace cordwell {
namespace {

constexpr const char* kNonceText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
constexpr int kWaitMs = 20000;

// O_EXCL makes this fail on an entry that already exists, a link included. The ASSERTs need a
// function returning void, which is why constructors call this helper. A failed one leaves only
// the helper: the failure is recorded and the caller carries on.
void writePrivateFile(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

bool exists(const std::string& path) {
  struct stat info;
  // lstat looks at the entry itself, so a socket or a dangling link counts as existing too.
  return lstat(path.c_str(), &info) == 0;
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  uint64_t deadline = clockMs(true) + static_cast<uint64_t>(timeoutMs);
  // The condition is tried before the deadline is looked at, so it runs at least once even with a
  // timeout of 0. Callers pass conditions with side effects, such as waitpid or rmdir; these are
  // repeated about every 10 ms and not called again once they have returned true.
  while (!condition()) {
    if (clockMs(true) >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A session directory as a client session makes it: private, with "config.json" and
// "state"; the other entries are added by the tests that need them.
struct SessionDir {
  std::string dir;
  std::string label = makeSessionLabel();  // a fresh one: jobs of other tests are safe
  std::unique_ptr<Mapping> state;

  // Without an argument `config` is null, not an object, and the update below is skipped because
  // it would throw. An object replaces the defaults key by key: {"clientPid": 1} changes the pid
  // and keeps helper, label and nonce.
  explicit SessionDir(nlohmann::json config = {}) {
    char name[] = "/tmp/qndk-native-XXXXXX";
    dir = mkdtemp(name);
    // The client is this very process, since the tests hold the listener that the root agent
    // connects to.
    nlohmann::json defaults = {{"clientPid", getpid()},
                               {"helper", CORDWELL_BINARY},
                               {"label", label},
                               {"nonce", kNonceText}};
    if (config.is_object()) defaults.update(config);
    writePrivateFile(dir + "/config.json", defaults.dump());
    state = std::make_unique<Mapping>(dir + "/state", true);
  }
  // Failed unlinks are ignored, as the clean-up under test may have removed the entries already.
  // rmdir takes only an empty directory, so an entry that is missing from this list would leave
  // the directory behind.
  ~SessionDir() {
    state.reset();
    for (const char* entry : {"config.json", "root.plist", "watch.plist", "control.sock",
                              "state", "extra"}) {
      unlink((dir + "/" + entry).c_str());
    }
    rmdir(dir.c_str());
  }
  SharedSession& record() { return **state; }
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

// A cgroup of its own for the processes of one test; whatever is left in it is killed.
struct ScratchCgroup {
  std::string path;
  // Needs a cgroup2 mount, so the tests that make one start with CORDWELL_REQUIRE_CGROUPS_OR_SKIP.
  // The pid keeps test processes running side by side apart, the counter the cgroups within one
  // process: the first name ends in "-<pid>-1", the next in "-<pid>-2".
  ScratchCgroup() {
    static int count = 0;
    auto mount = platform::cgroup2Mount();
    path = mount->path + "/cordwell.test-agents-" + std::to_string(getpid()) + "-" +
           std::to_string(++count);
    mkdir(path.c_str(), 0755);
  }
  // A cgroup right below `parent`.
  explicit ScratchCgroup(const ScratchCgroup& parent) : path(parent.path + "/below") {
    // The constructor's signature is that of a copy constructor, so copying a ScratchCgroup makes
    // a child cgroup and not a second handle. The child has to be destroyed before its parent,
    // whose rmdir fails while a cgroup remains below it.
    mkdir(path.c_str(), 0755);
  }
  ~ScratchCgroup() {
    // The kill reaches the cgroups below as well but does not wait for the processes to end. Until
    // they are gone rmdir fails with EBUSY, hence the retries; ENOENT means that the cgroup was
    // removed already.
    std::ofstream(path + "/cgroup.kill") << "1";
    waitUntil([this] { return rmdir(path.c_str()) == 0 || errno == ENOENT; }, kWaitMs);
  }
};

// Starts `argv` inside the cgroup with its standard streams on /dev/null.
pid_t spawnIn(const ScratchCgroup& cgroup, const std::vector<std::string>& argv) {
  // The argument array and the path are built before the fork, which leaves the child nothing but
  // system calls to make before exec.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string procs = cgroup.path + "/cgroup.procs";
  pid_t child = fork();
  if (child == 0) {
    int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    // Writing "0" moves the writing process itself. It happens before exec, so the program never
    // runs outside the cgroup. The statuses 126 and 127 differ from the 0 and 2 that the tests
    // expect, so a failed start cannot pass for an agent's own result.
    if (fd < 0 || write(fd, "0", 1) != 1) _exit(126);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  return child;
}

pid_t spawnCordwellIn(const ScratchCgroup& cgroup, const std::string& mode, const std::string& dir) {
  return spawnIn(cgroup, {CORDWELL_BINARY, mode, dir});
}

// Exit status, -1 when signalled or still running after `timeoutMs` (then killed).
int waitStatus(pid_t pid, int timeoutMs) {
  int status = 0;
  pid_t done = 0;
  // With WNOHANG, waitpid gives 0 while the child runs, so `done` is still 0 only after a timeout.
  // In either case the child is reaped here and must not be waited for again. The -1 returned for
  // a failure cannot be confused with an exit status, which lies between 0 and 255.
  waitUntil([&] { return (done = waitpid(pid, &status, WNOHANG)) != 0; }, timeoutMs);
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string recordBytes(const SharedSession& record) {
  // Takes the raw bytes of the whole record, so that a before-and-after comparison notices a
  // change to any field, not just to those a test names.
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

bool pendingConnection(int listener, int timeoutMs) {
  // A connection waits in the backlog until it is accepted, so this sees it without taking it. A
  // timeout of 0 asks only about the present moment.
  struct pollfd entry = {listener, POLLIN, 0};
  return poll(&entry, 1, timeoutMs) == 1;
}

// ---- Root agent ------------------------------------------------------------------------

TEST(RootAgent, RefusesARecordAlreadyClaimedWithoutWritingAnything) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  SessionDir session;
  int listener = listenControl(session.path("control.sock"));
  session.record().rootPid.store(999999);
  // With the watch agent marked ready, the foreign pid in rootPid is what has to turn the agent
  // away, not the wait for readiness.
  session.record().watchReady.store(1);
  std::string before = recordBytes(session.record());
  ScratchCgroup cgroup;
  EXPECT_EQ(waitStatus(spawnCordwellIn(cgroup, "--root-session", session.dir), kWaitMs), 2);
  EXPECT_EQ(recordBytes(session.record()), before);
  // No waiting is needed: the agent has exited, and a connection it had made would already be in
  // the backlog.
  EXPECT_FALSE(pendingConnection(listener, 0));
  close(listener);
}

TEST(RootAgent, RefusesAListenerThatIsNotTheConfiguredClientAndSendsItNothing) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  // The listener belongs to this process, so a configured client pid of 1 makes it the wrong peer.
  SessionDir session(nlohmann::json{{"clientPid", 1}});
  int listener = listenControl(session.path("control.sock"));
  session.record().watchBeatMs.store(clockMs(true));
  session.record().watchReady.store(1);
  ScratchCgroup cgroup;
  pid_t root = spawnCordwellIn(cgroup, "--root-session", session.dir);
  ASSERT_TRUE(pendingConnection(listener, kWaitMs));
  int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  EXPECT_EQ(waitStatus(root, kWaitMs), 2);
  char byte;
  // A result of 0 means that the agent closed the connection without sending a byte; any part of
  // the proof would have given 1.
  EXPECT_EQ(read(connection, &byte, 1), 0);
  // The claim stays: no later root agent can take this record.
  EXPECT_EQ(session.record().rootPid.load(), root);
  close(connection);
  close(listener);
}

TEST(RootAgent, ClaimsWaitsForTheWatchAgentAndProvesItselfWithTheNonce) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  SessionDir session;
  int listener = listenControl(session.path("control.sock"));
  ScratchCgroup cgroup;
  pid_t root = spawnCordwellIn(cgroup, "--root-session", session.dir);
  SharedSession& record = session.record();
  // The token and the coalition are checked as soon as the pid shows up, so the agent must have
  // filled them in before it publishes rootPid.
  ASSERT_TRUE(waitUntil([&] { return record.rootPid.load() != 0; }, kWaitMs));
  EXPECT_EQ(record.rootPid.load(), root);
  EXPECT_EQ(record.rootToken.pid(), root);
  Coalition expected;
  ASSERT_TRUE(coalitionFor(root, expected));
  EXPECT_TRUE(record.coalition.sameAs(expected));
  // No connection before the watch agent is ready, and the heartbeat stays fresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(pendingConnection(listener, 0));
  EXPECT_LT(clockMs(true) - record.rootBeatMs.load(), 1000u);
  // The heartbeat goes in before the ready flag, so an agent that sees the flag also finds a fresh
  // beat.
  record.watchBeatMs.store(clockMs(true));
  record.watchReady.store(1);
  ASSERT_TRUE(pendingConnection(listener, kWaitMs));
  int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  unsigned char proof[32];
  size_t got = 0;
  // A stream may deliver the 32 bytes in pieces, so reading goes on until all are there.
  while (got < sizeof proof) {
    ssize_t n = read(connection, proof + got, sizeof proof - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  // The proof is the decoded nonce, not its text: byte i has the value i.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(proof[i], i);
  // Closing the channel ends the session; the agent exits 0 once it ran.
  close(connection);
  EXPECT_EQ(waitStatus(root, kWaitMs), 0);
  EXPECT_EQ(record.rootStopped.load(), 1u);
  close(listener);
}

TEST(RootAgent, GivesUpWhenTheWatchAgentIsNotReadyWithinTenSeconds) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  SessionDir session;
  int listener = listenControl(session.path("control.sock"));
  ScratchCgroup cgroup;
  uint64_t start = clockMs(true);
  pid_t root = spawnCordwellIn(cgroup, "--root-session", session.dir);
  EXPECT_EQ(waitStatus(root, 30000), 2);
  // Status 2 alone would also fit an immediate refusal; the elapsed time shows that the agent did
  // wait. The start was taken before the spawn, so only a lower bound is checked.
  EXPECT_GE(clockMs(true) - start, 10000u);
  EXPECT_EQ(session.record().rootPid.load(), root);
  EXPECT_FALSE(pendingConnection(listener, 0));
  close(listener);
}

// ---- Watch agent -------------------------------------------------------------------------

// A stand-in root agent: a sleeping process that claimed the record, plus one more
// process in its coalition, as a browser would be.
struct ClaimedRecord {
  ScratchCgroup cgroup;
  pid_t root = -1;
  pid_t browser = -1;

  explicit ClaimedRecord(SharedSession& record) {
    root = spawnIn(cgroup, {"/bin/sleep", "1000"});
    browser = spawnIn(cgroup, {"/bin/sleep", "1000"});
    Identity identity;
    // Right after the fork the child is still a copy of the test program. Waiting for the sleep
    // image ensures that the identity describes the process after exec. It also means that the
    // child has joined the cgroup, which spawnIn does before exec, so the coalition read next is
    // the right one.
    waitUntil([&] { return identityFor(root, identity) == live &&
                           identity.imagePath != CORDWELL_BINARY &&
                           identity.imagePath.find("sleep") != std::string::npos; },
              kWaitMs);
    Coalition coalition;
    EXPECT_TRUE(coalitionFor(root, coalition));
    record.rootToken = identity.token;
    record.coalition = coalition;
    record.rootBeatMs.store(clockMs(true));
    // Stored last, as this is the field that marks the record as claimed; the token, the coalition
    // and the heartbeat are in place by then.
    record.rootPid.store(root);
  }
  ~ClaimedRecord() {
    for (pid_t pid : {root, browser}) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(WatchAgent, RefusesToRunInsideTheCoalitionItWouldStop) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  SessionDir session;
  // Declared before `below`, and so destroyed after it, as the removal of the parent cgroup
  // requires.
  ClaimedRecord claimed(session.record());
  // In the root agent's cgroup, or in one below it, which the group stop covers too.
  ScratchCgroup below(claimed.cgroup);
  for (const ScratchCgroup* cgroup : {&claimed.cgroup, &below}) {
    SCOPED_TRACE(cgroup->path);
    pid_t watch = spawnCordwellIn(*cgroup, "--watch-session", session.dir);
    EXPECT_EQ(waitStatus(watch, kWaitMs), 2);
    // The refusal must come before the watch agent enters itself in the record: neither its ready
    // flag nor its pid may be set.
    EXPECT_EQ(session.record().watchReady.load(), 0u);
    EXPECT_EQ(session.record().watchPid.load(), 0);
    EXPECT_EQ(kill(claimed.root, 0), 0);
  }
}

TEST(WatchAgent, ActsOnEachReasonWithItsCodeStopsTheCoalitionAndCleansUp) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  struct Case {
    const char* what;
    uint64_t code;
    std::function<void(SharedSession&, ClaimedRecord&)> provoke;
  };
  const std::vector<Case> cases = {
      {"root agent killed", 3,
       [](SharedSession&, ClaimedRecord& c) {
         kill(c.root, SIGKILL);
         waitpid(c.root, nullptr, 0);
       }},
      {"root agent reported its stop and stayed", 4,
       [](SharedSession& r, ClaimedRecord&) { r.rootStopped.store(1); }},
      // Its exit comes a moment after the report, as when the host closes the session.
      {"root agent reported its stop, then exited", 3,
       [](SharedSession& r, ClaimedRecord& c) {
         // The expected code is 3, that of a root agent that is gone, not the 4 of one that
         // reported and stayed. The watch agent must therefore not act on the report at once but
         // leave time to notice an exit 100 ms later.
         r.rootStopped.store(1);
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         kill(c.root, SIGKILL);
         waitpid(c.root, nullptr, 0);
       }},
      {"heartbeat older than 2000 ms", 4, [](SharedSession&, ClaimedRecord&) {}},
      {"lease expired", 2, [](SharedSession& r, ClaimedRecord&) { r.leaseUntilMs.store(1); }},
      {"no progress outside phase running", 6,
       [](SharedSession& r, ClaimedRecord&) {
         // A progress time of 1 is more than 300000 ms old only once the clock is past 300001: at
         // 300002 its age is 300001.
         if (clockMs(true) > 300001) r.progressMs.store(1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.code == 6 && clockMs(true) <= 300001) continue;  // a machine up for under 5 minutes
    SessionDir session;
    SharedSession& record = session.record();
    ClaimedRecord claimed(record);
    ScratchCgroup watchCgroup;
    uint64_t start = clockMs(true);
    pid_t watch = spawnCordwellIn(watchCgroup, "--watch-session", session.dir);
    // The reason is provoked only once the agent is ready, so that it is met by the running watch
    // and not during start-up.
    ASSERT_TRUE(waitUntil([&] { return record.watchReady.load() == 1; }, kWaitMs));
    EXPECT_EQ(record.watchPid.load(), watch);
    EXPECT_GE(record.watchBeatMs.load(), start);
    // Keep the stand-in's heartbeat fresh unless the case is about its silence.
    bool silent = c.code == 4 && std::string(c.what).find("heartbeat") != std::string::npos;
    // This single refresh lasts 2000 ms. In the cases with another code, the agent has to notice
    // the provoked reason within that time, before the heartbeat goes stale and becomes a reason
    // of its own.
    if (!silent) record.rootBeatMs.store(clockMs(true));
    c.provoke(record, claimed);
    EXPECT_EQ(waitStatus(watch, kWaitMs), 0);
    EXPECT_EQ(record.stopCode.load(), c.code);
    EXPECT_EQ(record.processesStopped.load(), 1u);
    if (silent) {
      EXPECT_GT(clockMs(true) - start, 2000u);
    }
    // The whole coalition is gone, the stand-in root agent included.
    int status;
    EXPECT_EQ(waitpid(claimed.browser, &status, 0), claimed.browser);
    // Left alone, the sleep would end with an exit status; death by a signal shows that it was
    // stopped.
    EXPECT_TRUE(WIFSIGNALED(status));
    // The clean-up it started removes the session directory.
    EXPECT_TRUE(waitUntil([&] { return !exists(session.dir); }, kWaitMs));
  }
}

// ---- Session clean-up -------------------------------------------------------------------

TEST(SessionCleanup, RefusesAnythingButThisSystemsLabelAndThisExecutable) {
  struct Case {
    const char* what;
    nlohmann::json config;
  };
  // Each case spoils one field of an otherwise valid configuration, so the refusal can be put down
  // to that field. The label that is no UUID is a near miss: its last group has 11 hex digits in
  // place of 12. The last path leads to the helper by name but is not the same string.
  const Case cases[] = {
      {"label is the prefix alone", {{"label", "com.quarlen.dunlark."}}},
      {"another prefix", {{"label", "com.example.other.6F1C2A9E-4B7D-4E21-9C3A-0D5E7F8A1B2C"}}},
      {"remainder is no UUID", {{"label", "com.quarlen.dunlark.6F1C2A9E-4B7D-4E21-9C3A-0D5E7F8A1B2"}}},
      {"UUID with a suffix", {{"label", makeSessionLabel() + ".root"}}},
      {"helper is another program", {{"helper", "/usr/bin/true"}}},
      {"helper is this program by another path", {{"helper", std::string(CORDWELL_BINARY) + "/."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionDir session(c.config);
    for (const char* entry : {"root.plist", "watch.plist", "control.sock"}) {
      // The content does not matter; the files are there so that a clean-up that went ahead in
      // spite of the configuration would have something to remove.
      writePrivateFile(session.path(entry), "x");
    }
    test::RunResult run = test::runCordwell({"--cleanup-session", session.dir});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    for (const char* entry : {"config.json", "root.plist", "watch.plist", "control.sock", "state"}) {
      EXPECT_TRUE(exists(session.path(entry))) << entry;
    }
  }
}

// The plist of a job that just sleeps, under the agent label of a session.
std::string sleeperPlist(const std::string& label) {
  // RunAtLoad starts the job as soon as it is bootstrapped, and KeepAlive false keeps it from
  // being started again once it ends. ExitTimeOut gives it one second to stop before it is killed,
  // which keeps the boot-out short.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>"
         "<key>Label</key><string>" + label + "</string>"
         "<key>ProgramArguments</key><array><string>/bin/sleep</string><string>1000</string></array>"
         "<key>RunAtLoad</key><true/><key>KeepAlive</key><false/>"
         "<key>ExitTimeOut</key><integer>1</integer>"
         "<key>StandardOutPath</key><string>/dev/null</string>"
         "<key>StandardErrorPath</key><string>/dev/null</string>"
         "</dict></plist>\n";
}

TEST(SessionCleanup, BootsOutBothJobsAndRemovesTheDirectoryUnlessSomethingElseIsInIt) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  for (bool extraFile : {false, true}) {
    SCOPED_TRACE(extraFile ? "with an extra file" : "only the session's files");
    SessionDir session;
    // Drops the test's own mapping of the state file, which the clean-up is to remove. From here
    // on `state` is null and record() must not be called.
    session.state.reset();
    for (const char* kind : {"root", "watch"}) {
      std::string plist = session.path(std::string(kind) + ".plist");
      writePrivateFile(plist, sleeperPlist(agentLabel(session.label, kind)));
      // The jobs are really loaded, so the clean-up has something to boot out and the failing
      // boot-outs further down prove that it did.
      ASSERT_EQ(execute({launchctlPath(), "bootstrap", domainTarget(), plist}), 0) << kind;
    }
    // A plain empty file is enough for the socket's entry, since only its removal is checked.
    writePrivateFile(session.path("control.sock"), "");
    if (extraFile) writePrivateFile(session.path("extra"), "");
    test::RunResult run = test::runCordwell({"--cleanup-session", session.dir});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    // Both jobs are gone: booting them out again finds nothing.
    for (const char* kind : {"root", "watch"}) {
      EXPECT_NE(execute({launchctlPath(), "bootout", serviceTarget(session.label, kind)}), 0) << kind;
    }
    for (const char* entry : {"config.json", "root.plist", "watch.plist", "control.sock", "state"}) {
      EXPECT_FALSE(exists(session.path(entry))) << entry;
    }
    // The extra file must keep the directory in place although the session's own entries are gone.
    // SessionDir's destructor knows the name "extra" and removes both afterwards.
    EXPECT_EQ(exists(session.dir), extraFile);
    EXPECT_EQ(test::leftovers("", session.label, {}, kWaitMs), "");
  }
}

}  // namespace
}  // namespace cordwell
