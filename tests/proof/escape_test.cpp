// A browser that tries to outlive its session: processes started inside the root agent's
// coalition, where a launched browser lives, that detach, re-parent, ignore signals,
// multiply or try to leave the cgroup. Whichever way the session ends, none survives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/cgroup_members.h"
#include "platform/cgroup_mount.h"
#include "platform/pidfd.h"
#include "support/host_session.h"
#include "support/process_helpers.h"

namespace cordwell {
namespace {

using test::HostedSession;

constexpr int kLineWaitMs = 30000;
constexpr int kExitWaitMs = 30000;
constexpr int kLeftoverWaitMs = 10000;
constexpr uid_t kNobody = 65534;

// What one process of the fake browser tells the test: its pid, and a result word
// (0, or the errno of the attempt it made).
struct Report {
  int32_t pid = 0;
  int32_t result = 0;
};

// Runs in the fake browser's processes, after fork: only plain system calls.
void report(int fd, int result) {
  Report r{static_cast<int32_t>(getpid()), result};
  ssize_t ignored = write(fd, &r, sizeof r);
  (void)ignored;
}

[[noreturn]] void reportAndWait(int fd, int result = 0) {
  report(fd, result);
  close(fd);
  for (;;) pause();
}

struct Escape {
  const char* what;
  int processes;  // how many reports the attempt sends
  bool leaves;    // whether its reports are attempts to leave the cgroup
  // Runs in the browser's main process; the reports go to `fd`.
  std::function<void(int fd, const std::string& cgroup)> attempt;
};

const Escape kEscapes[] = {
    {"double fork and a new session", 1, false,
     [](int fd, const std::string&) {
       if (fork() == 0) {
         setsid();
         if (fork() == 0) reportAndWait(fd);
         _exit(0);
       }
     }},
    {"daemon()", 1, false,
     [](int fd, const std::string&) {
       if (fork() == 0) {
         if (daemon(0, 0) != 0) _exit(1);
         reportAndWait(fd);
       }
     }},
    {"a new process group", 1, false,
     [](int fd, const std::string&) {
       if (fork() == 0) {
         setpgid(0, 0);
         reportAndWait(fd);
       }
     }},
    {"ignoring SIGTERM, SIGHUP and SIGINT", 1, false,
     [](int fd, const std::string&) {
       if (fork() == 0) {
         signal(SIGTERM, SIG_IGN);
         signal(SIGHUP, SIG_IGN);
         signal(SIGINT, SIG_IGN);
         reportAndWait(fd);
       }
     }},
    {"a bounded fork loop", 32, false,
     [](int fd, const std::string&) {
       // A chain 64 deep: each link forks the next, then waits or, every other link,
       // exits at once and leaves its child an orphan.
       for (int i = 0; i < 64; ++i) {
         if (fork() != 0) {
           if (i % 2 == 0) reportAndWait(fd);
           _exit(0);
         }
       }
       _exit(0);
     }},
    {"leaving the cgroup as an unprivileged user", 2, true,
     [](int fd, const std::string& cgroup) {
       if (fork() == 0) {
         if (setgid(kNobody) != 0 || setuid(kNobody) != 0) reportAndWait(fd, EPERM);
         // Into the cgroup root, and into the parent of the session's cgroup.
         std::string parent = cgroup.substr(0, cgroup.rfind('/'));
         std::string mount = platform::cgroup2Mount()->path;
         for (const std::string& target : {mount, parent}) {
           int moved = platform::moveToCgroup(target, getpid());
           if (moved == 0) reportAndWait(fd, 0);
           report(fd, moved);
         }
         for (;;) pause();
       }
     }},
};

struct RunningSession {
  HostedSession host;
  pid_t root = 0;
  pid_t watch = 0;
  std::string dir;
  std::string label;
  std::string cgroup;  // the root agent's coalition, absolute
};

void startSession(RunningSession& s) {
  s.host = test::startTestSession();
  auto ready = test::readLine(s.host, kLineWaitMs);
  ASSERT_TRUE(ready.has_value());
  nlohmann::json message = nlohmann::json::parse(*ready, nullptr, false);
  ASSERT_EQ(message.value("type", ""), "ready") << *ready;
  s.root = message.value("nativePid", 0);
  s.watch = message.value("watchPid", 0);
  ASSERT_TRUE(test::sessionOfAgent(s.root, s.dir, s.label));
  s.cgroup = platform::cgroup2Mount()->path + platform::cgroupOf(s.root);
}

// Reads `count` reports, waiting at most kLineWaitMs in all.
std::vector<Report> readReports(int fd, int count) {
  std::vector<Report> reports;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineWaitMs);
  while (static_cast<int>(reports.size()) < count && std::chrono::steady_clock::now() < deadline) {
    struct pollfd input = {fd, POLLIN, 0};
    if (poll(&input, 1, 100) <= 0) continue;
    Report r;
    if (read(fd, &r, sizeof r) != sizeof r) break;
    reports.push_back(r);
  }
  return reports;
}

// Starts the fake browser's main process inside the session's coalition; it runs the
// attempt and then waits like a browser would.
pid_t startFakeBrowser(const RunningSession& s, const Escape& escape, int reportFd) {
  int procs = platform::openCgroupProcs(s.cgroup);
  if (procs < 0) return -1;
  pid_t browser = fork();
  if (browser == 0) {
    if (platform::joinCgroup(procs) != 0) _exit(126);
    escape.attempt(reportFd, s.cgroup);
    for (;;) pause();
  }
  close(procs);
  return browser;
}

std::vector<std::string> remainingLines(HostedSession& host) {
  std::vector<std::string> lines;
  while (auto line = test::readLine(host, kLineWaitMs)) lines.push_back(*line);
  return lines;
}

TEST(Escapes, EveryEscapingProcessDiesWithTheSession) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  for (const Escape& escape : kEscapes) {
    for (bool killRoot : {false, true}) {
      SCOPED_TRACE(std::string(escape.what) + (killRoot ? ", root agent killed" : ", stop"));
      RunningSession s;
      ASSERT_NO_FATAL_FAILURE(startSession(s));
      int reports[2];
      ASSERT_EQ(pipe2(reports, O_CLOEXEC), 0);
      pid_t browser = startFakeBrowser(s, escape, reports[1]);
      close(reports[1]);
      ASSERT_GT(browser, 0);
      std::vector<Report> got = readReports(reports[0], escape.processes);
      ASSERT_EQ(static_cast<int>(got.size()), escape.processes);

      std::vector<pid_t> pids{browser, s.root, s.watch};
      std::vector<platform::PidFd> pinned;
      // Whatever it tried, every reporting process is still in the session's coalition;
      // an attempt to leave it reports its errno.
      std::string coalition = platform::cgroupOf(s.root);
      for (const Report& r : got) {
        pids.push_back(r.pid);
        EXPECT_EQ(platform::cgroupOf(r.pid), coalition) << r.pid;
        if (escape.leaves) {
          EXPECT_TRUE(r.result == EACCES || r.result == EPERM) << r.result;
        } else {
          EXPECT_EQ(r.result, 0);
        }
      }

      if (killRoot) {
        ASSERT_EQ(kill(s.root, SIGKILL), 0);
      } else {
        ASSERT_TRUE(test::writeRequest(s.host, "{\"id\":\"1\",\"command\":\"stop\"}"));
      }
      std::vector<std::string> lines = remainingLines(s.host);
      EXPECT_EQ(test::waitExit(s.host, kExitWaitMs), 0);
      ASSERT_FALSE(lines.empty());
      nlohmann::json stopped = nlohmann::json::parse(lines.front(), nullptr, false);
      EXPECT_EQ(stopped.value("type", ""), "stopped") << lines.front();
      EXPECT_EQ(stopped.value("processesStopped", false), true) << lines.front();
      EXPECT_EQ(test::leftovers(s.dir, s.label, pids, kLeftoverWaitMs), "");
      waitpid(browser, nullptr, 0);
      close(reports[0]);
    }
  }
}

// What the session does not contain: it stops the browser's own processes, but it does
// not cut a process of the coalition off the network. The proxy relay and its gate govern
// only the connections the browser makes through its proxy switches (which the launch
// sets and the argument vetting keeps); a process that connects by itself reaches any
// address the machine reaches, here a listener on loopback outside the session.
TEST(Escapes, ADirectConnectionFromTheCoalitionIsNotStoppedByTheGate) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  const Escape direct{"a direct connection", 1, false,
                      [address](int fd, const std::string&) {
                        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                        int connected = connect(s, reinterpret_cast<const sockaddr*>(&address),
                                                sizeof address);
                        reportAndWait(fd, connected == 0 ? 0 : errno);
                      }};
  RunningSession s;
  ASSERT_NO_FATAL_FAILURE(startSession(s));
  // No "init": the session is not active, so its relay would refuse every connection.
  int reports[2];
  ASSERT_EQ(pipe2(reports, O_CLOEXEC), 0);
  pid_t browser = startFakeBrowser(s, direct, reports[1]);
  close(reports[1]);
  ASSERT_GT(browser, 0);
  std::vector<Report> got = readReports(reports[0], 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, 0) << "the direct connection was refused: " << got[0].result;

  ASSERT_TRUE(test::writeRequest(s.host, "{\"id\":\"1\",\"command\":\"stop\"}"));
  remainingLines(s.host);
  EXPECT_EQ(test::waitExit(s.host, kExitWaitMs), 0);
  EXPECT_EQ(test::leftovers(s.dir, s.label, {browser, got[0].pid, s.root, s.watch},
                            kLeftoverWaitMs),
            "");
  waitpid(browser, nullptr, 0);
  close(reports[0]);
  close(listener);
}

}  // namespace
}  // namespace cordwell
