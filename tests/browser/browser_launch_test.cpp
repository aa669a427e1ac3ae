// "launch" on a session object with the fake browser: what the browser is given, when
// it runs, and every way a launch is refused.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/clock.h"
#include "base/host_values.h"
#include "browser/browser_launch.h"
#include "ownership/coalition.h"
#include "platform/cgroup/cgroup_members.h"
#include "support/browser_namespaces.h"
#include "support/failure_code.h"
#include "support/fake_browser_record.h"
#include "support/launch_session.h"

namespace cordwell::test {
namespace {

using BrowserLaunch = LaunchSessionTest;

// Gives the failure detail of a reply, or "" when the reply succeeded, has no "ok", or carries no
// detail as a string. Comparing the result with an expected code therefore also fails for a launch
// that went through.
std::string detailOf(const nlohmann::json& reply) {
  if (reply.value("ok", true) || !reply.contains("detail") || !reply["detail"].is_string()) return "";
  return reply["detail"];
}

// Two launches on one fixture, first with the DevTools pipe and then without. The second round
// also shows that a launch without the pipe leaves the descriptors of the first one alone.
TEST_F(BrowserLaunch, GivesTheVettedArgumentsTheProxyAndOnlyDescriptorsZeroToFour) {
  for (bool cdpPipe : {true, false}) {
    SCOPED_TRACE(cdpPipe ? "with the DevTools pipe" : "without it");
    if (!cdpPipe) {
      // A fresh session state for the second round: the first browser is still running.
      session->launched = false;
      // Without this, waitForRecord could return what the first browser wrote.
      unlink(record().c_str());
    }
    int cdpRead = session->cdpReadFd, cdpWrite = session->cdpWriteFd;
    // Taken before the request, so a start time beyond it shows that the recorded browser came
    // from this launch.
    long long before = bootNanoseconds();
    nlohmann::json reply = launch({"--Lang=De", "about:blank"}, cdpPipe);
    ASSERT_EQ(reply["ok"], true) << reply;
    const nlohmann::json& result = reply["result"];
    EXPECT_EQ(result["imagePath"], CORDWELL_FIXTURE_FAKE_BROWSER);
    EXPECT_FALSE(result["startTicks"].get<std::string>().empty());
    int pid = result["pid"];

    BrowserRecord seen = waitForRecord(record());
    ASSERT_TRUE(seen.present);
    EXPECT_GT(seen.startedNs, before);
    std::vector<std::string> expected{CORDWELL_FIXTURE_FAKE_BROWSER, "--Lang=De", "about:blank",
                                      "--record=" + record(),
                                      "--proxy-server=socks5://127.0.0.1:" + std::to_string(listenerPort()),
                                      "--proxy-bypass-list=<-loopback>"};
    if (cdpPipe) expected.push_back("--remote-debugging-pipe");
    EXPECT_EQ(seen.arguments, expected);
    // Descriptors 3 and 4 are the two ends of the DevTools pipe; any other number in the record
    // would be one leaked from the session.
    std::vector<int> descriptors{0, 1, 2};
    if (cdpPipe) descriptors.insert(descriptors.end(), {3, 4});
    EXPECT_EQ(seen.descriptors, descriptors);
    EXPECT_TRUE(session->launched);
    EXPECT_EQ(shared->browserOwned.load(), 1u);
    if (cdpPipe) {
      EXPECT_GE(session->cdpReadFd, 0);
      EXPECT_GE(session->cdpWriteFd, 0);
    } else {
      EXPECT_EQ(session->cdpReadFd, cdpRead);
      EXPECT_EQ(session->cdpWriteFd, cdpWrite);
    }
    // 'T' is a stopped process. A launch holds the new process in a stop until it is proved, so a
    // successful reply must mean that it was let go.
    EXPECT_NE(processState(pid), 'T');
    // Without namespaces the browser stays in the caller's process group; in its own namespaces,
    // further down, it leads a group and a session.
    EXPECT_EQ(getpgid(pid), getpgrp());
  }
}

TEST_F(BrowserLaunch, BrowserAndItsDetachedChildrenStayInTheCoalition) {
  nlohmann::json reply = launch({"--daemons=2"}, false);
  ASSERT_EQ(reply["ok"], true) << reply;
  BrowserRecord seen = waitForRecord(record());
  ASSERT_EQ(seen.daemons.size(), 2u);
  std::vector<Identity> listed;
  // The test's own process is not among the expected members: only the browser and its two daemons
  // are.
  ASSERT_TRUE(members(shared->coalition, getpid(), listed));
  std::vector<int> pids;
  for (const Identity& identity : listed) pids.push_back(identity.token.pid());
  // Both lists are sorted because the order in which members are listed is not part of the check.
  std::sort(pids.begin(), pids.end());
  std::vector<int> expected{reply["result"]["pid"].get<int>(), seen.daemons[0], seen.daemons[1]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pids, expected);
  for (int daemon : seen.daemons) EXPECT_EQ(getsid(daemon), getpgid(daemon));  // a new session each
}

TEST_F(BrowserLaunch, SecondLaunchAndLaunchWithoutLeaseOrArrayAreRefused) {
  struct Case {
    const char* name;
    nlohmann::json request;
    void (*prepare)(RootSession&, SharedSession&);
  } cases[] = {
      {"no lease", {{"command", "launch"}, {"arguments", nlohmann::json::array()}},
       [](RootSession&, SharedSession& shared) { shared.leaseUntilMs = 0; }},
      {"lease lapsed", {{"command", "launch"}, {"arguments", nlohmann::json::array()}},
       [](RootSession&, SharedSession& shared) { shared.leaseUntilMs = clockMs(true) - 1; }},
      {"no arguments", {{"command", "launch"}}, [](RootSession&, SharedSession&) {}},
      {"arguments not an array", {{"command", "launch"}, {"arguments", "--headless"}},
       [](RootSession&, SharedSession&) {}},
  };
  // Put back after each case, so that a lease one case spoiled cannot be the reason the next one
  // is refused.
  uint64_t lease = shared->leaseUntilMs;
  for (const Case& c : cases) {
    c.prepare(*session, *shared);
    EXPECT_EQ(detailOf(command(c.request)), "cannot-launch") << c.name;
    shared->leaseUntilMs = lease;
  }
  // Checked before the successful launch below: refusals must not use up the session's single
  // launch.
  EXPECT_FALSE(session->launched);

  // Before "init" the session's routing answers first; the launch itself refuses too.
  session->initialized = false;
  EXPECT_EQ(detailOf(command({{"command", "launch"}, {"arguments", nlohmann::json::array()}})), "not-initialized");
  EXPECT_EQ(failureCode([&] { launchBrowser(session->launch, {{"arguments", nlohmann::json::array()}}); }), "cannot-launch");
  session->initialized = true;

  // The same kind of request works once and is refused the second time, now only because the
  // browser has been launched.
  ASSERT_EQ(launch(nlohmann::json::array(), false)["ok"], true);
  EXPECT_EQ(detailOf(command({{"command", "launch"}, {"arguments", nlohmann::json::array()}})), "cannot-launch");
}

TEST_F(BrowserLaunch, EveryRefusedSpellingFailsBeforeAnythingStarts) {
  const char* refused[] = {"--proxy-server=socks5://x", "--Proxy-Server=socks5://x", "--no-sandbox",
                           "--REMOTE-DEBUGGING-PORT=9222", "-proxy-server=socks5://x", "-no-sandbox",
                           "-remote-debugging-port=9222", "--no-proxy-server", "-no-proxy-server=1", "--"};
  for (const char* argument : refused) {
    nlohmann::json reply = command({{"command", "launch"},
                                    {"arguments", {"--headless", argument, "--record=" + record()}},
                                    {"grants", {{{"path", browserDir()}, {"writable", true}}}}});
    EXPECT_EQ(detailOf(reply), "unsafe-argument") << argument;
  }
  EXPECT_EQ(detailOf(command({{"command", "launch"}, {"arguments", {"--ok", 3}}})), "string");
  EXPECT_EQ(platform::cgroupProcs(cgroup), std::vector<int>{getpid()});
  EXPECT_FALSE(session->launched);
}

// In its namespaces the browser is the first process of a pid namespace and leads a
// session of its own; what it leaves running when it ends, detached or not, ends with it.
TEST_F(BrowserLaunch, InItsNamespacesWhatTheBrowserLeavesEndsWithIt) {
  // A failed assertion inside the helper only returns from the helper; this wrapper ends the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(makeNamespaces());
  nlohmann::json reply = launch({"--daemons=2"}, false);
  ASSERT_EQ(reply["ok"], true) << reply;
  int pid = reply["result"]["pid"];
  EXPECT_EQ(reply["result"]["imagePath"], CORDWELL_FIXTURE_FAKE_BROWSER);
  BrowserRecord seen = waitForRecord(record());
  ASSERT_EQ(seen.daemons.size(), 2u);
  // The fake browser records pids as seen inside its namespace, while the checks below need those
  // of the outer one.
  translateRecordPids(seen, pid);
  EXPECT_TRUE(inOwnPidNamespace(pid));
  // Process 1 of the inner namespace is the browser itself, with no helper process in between.
  EXPECT_EQ(outerPid(pid, 1), pid);
  EXPECT_EQ(getsid(pid), pid);
  EXPECT_EQ(getpgid(pid), pid);
  std::vector<Identity> listed;
  ASSERT_TRUE(members(shared->coalition, getpid(), listed));
  EXPECT_EQ(listed.size(), 3u);
  for (int daemon : seen.daemons) ASSERT_GT(daemon, 0);

  // When the first process of a pid namespace ends, the kernel kills the rest of it, including
  // daemons in sessions of their own.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  for (int daemon : seen.daemons) {
    // Waits up to 500 times 10 ms, about 5 seconds, per daemon. State 0 means the process is gone
    // and 'Z' that it has ended but is not yet reaped; both count as ended.
    for (int i = 0; i < 500 && processState(daemon) != 0 && processState(daemon) != 'Z'; ++i) usleep(10000);
    EXPECT_TRUE(processState(daemon) == 0 || processState(daemon) == 'Z') << daemon;
  }
}

// A namespace step that fails (here the mount over a directory that is not there, with
// the hiding that a kernel without the filesystem view gets) fails the launch as a failed
// spawn and leaves no process behind; a later launch may work.
TEST_F(BrowserLaunch, AFailedNamespaceStepIsAFailedSpawnThatLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(makeNamespaces());
  session->sandbox.viewed = false;
  session->sandbox.hidden.push_back(dir / "not-there");
  EXPECT_EQ(detailOf(launch(nlohmann::json::array(), true)), "spawn");
  EXPECT_FALSE(session->launched);
  EXPECT_EQ(platform::cgroupProcs(cgroup), std::vector<int>{getpid()});
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";

  session->sandbox.hidden.pop_back();
  EXPECT_EQ(launch(nlohmann::json::array(), true)["ok"], true);
  EXPECT_TRUE(waitForRecord(record()).present);
}

TEST_F(BrowserLaunch, CdpPipeWithoutTruthValueIsAProtocolFault) {
  // A missing "cdpPipe" would read as false, but null has no truth value. The fault leaves post as
  // an exception, so there is no reply whose detail could be compared.
  EXPECT_THROW(post({{"command", "launch"}, {"arguments", nlohmann::json::array()}, {"cdpPipe", nullptr}}),
               ProtocolFault);
  EXPECT_FALSE(session->launched);
}

TEST_F(BrowserLaunch, ExecutableThroughASymbolicLinkIsNeverResumed) {
  // Beside the record's directory, not above it: a writable grant never shows the
  // browser's own install directory.
  ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
  std::string link = dir / "bin/browser-link";
  ASSERT_EQ(symlink(CORDWELL_FIXTURE_FAKE_BROWSER, link.c_str()), 0);
  session->executable = link;
  EXPECT_EQ(detailOf(launch(nlohmann::json::array(), true)), "spawn-ownership");
  EXPECT_FALSE(session->launched);
  EXPECT_EQ(shared->browserOwned.load(), 0u);
  // The unproved process is still held in its stop: it never ran.
  std::vector<int> procs = platform::cgroupProcs(session->browserCgroup.path + "/processes");
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(processState(procs[0]), 'T');
  EXPECT_FALSE(readRecord(record()).present);

  // Another launch may be tried, and the real path is proved.
  session->executable = CORDWELL_FIXTURE_FAKE_BROWSER;
  EXPECT_EQ(launch(nlohmann::json::array(), true)["ok"], true);
  EXPECT_TRUE(waitForRecord(record()).present);
}

}  // namespace
}  // namespace cordwell::test
