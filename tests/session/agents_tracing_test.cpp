// The agents of a real unprivileged session keep every other process of their user out:
// none can trace them or read their memory or environment, and the session still works.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/host_session.h"
#include "support/process_helpers.h"
#include "support/test_processes.h"
#include "support/user_host.h"

namespace cordwell::test {
namespace {

constexpr int kWaitMs = 30000;

// What a process of `user` gets when it tries each way into `pid`: one letter each for
// ptrace-attach, /proc/<pid>/mem and /proc/<pid>/environ, "y" when it got in.
std::string triedAs(const passwd& user, pid_t pid) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "pipe";
  pid_t child = fork();
  if (child == 0) {
    if (setgid(user.pw_gid) != 0 || setuid(user.pw_uid) != 0) _exit(1);
    std::string result;
    if (ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0) {
      result += 'y';
      ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    } else {
      result += 'n';
    }
    for (const char* leaf : {"mem", "environ"}) {
      int fd = open(("/proc/" + std::to_string(pid) + "/" + leaf).c_str(), O_RDONLY);
      result += fd >= 0 ? 'y' : 'n';
      if (fd >= 0) close(fd);
    }
    if (write(ends[1], result.data(), result.size()) != static_cast<ssize_t>(result.size())) _exit(1);
    _exit(0);
  }
  close(ends[1]);
  char buffer[8] = {};
  ssize_t n = read(ends[0], buffer, sizeof buffer);
  close(ends[0]);
  waitpid(child, nullptr, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "no answer";
}

int clientPidOf(pid_t root) {
  std::string dir, label;
  if (!sessionOfAgent(root, dir, label)) return -1;
  std::ifstream file(dir + "/config.json");
  std::stringstream text;
  text << file.rdbuf();
  nlohmann::json config = nlohmann::json::parse(text.str(), nullptr, false);
  return config.is_object() ? config.value("clientPid", -1) : -1;
}

std::optional<nlohmann::json> replyTo(HostedSession& host, const std::string& id) {
  while (auto line = readLine(host, kWaitMs)) {
    nlohmann::json message = nlohmann::json::parse(*line, nullptr, false);
    if (message.is_object() && message.value("id", "") == id) return message;
  }
  return std::nullopt;
}

TEST(AgentTracing, NoProcessOfTheUserGetsIntoAnyAgentAndTheSessionStillWorks) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a session as another user";
  const passwd* found = getpwnam("nobody");
  ASSERT_NE(found, nullptr);
  passwd user = *found;

  HostedSession host = startDelegatedSession("nobody");
  ASSERT_GT(host.pid, 0);
  auto line = readLine(host, kWaitMs);
  ASSERT_TRUE(line);
  nlohmann::json ready = nlohmann::json::parse(*line, nullptr, false);
  ASSERT_EQ(ready.value("type", ""), "ready") << *line;
  pid_t root = ready.value("nativePid", 0);
  pid_t watch = ready.value("watchPid", 0);
  pid_t client = clientPidOf(root);
  ASSERT_GT(root, 0);
  ASSERT_GT(watch, 0);
  ASSERT_GT(client, 0);

  // The check itself sees a way in where there is one: a plain program run by the user
  // (the change of user makes a process non-dumpable until it execs).
  pid_t plain = fork();
  if (plain == 0) {
    if (setgid(user.pw_gid) != 0 || setuid(user.pw_uid) != 0) _exit(1);
    execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(plain, 0);
  for (int i = 0; i < 1000; ++i) {
    char link[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(plain) + "/exe").c_str(), link, sizeof link);
    if (n > 0 && std::string(link, static_cast<size_t>(n)).find("sleep") != std::string::npos) break;
    usleep(1000);
  }
  EXPECT_EQ(triedAs(user, plain), "yyy");
  kill(plain, SIGKILL);
  waitpid(plain, nullptr, 0);

  for (auto [name, pid] : {std::pair{"client", client}, {"root agent", root}, {"watch agent", watch}}) {
    EXPECT_EQ(triedAs(user, pid), "nnn") << name << " " << pid;
  }

  // The agents still read each other (the watch agent confirms the root agent every turn,
  // the client session checked it before relaying: "ready" came) and the root agent
  // answers through the relay, here the refusal of a session not yet initialised.
  ASSERT_TRUE(writeRequest(host, R"({"id":"s","command":"status"})"));
  auto status = replyTo(host, "s");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->value("detail", ""), "not-initialized") << *status;

  // A root agent that stops answering (here: stopped by a signal) is still killed by the
  // watch agent, through the pin it has held since it verified it: no listing made by
  // another process can confirm a process that is not dumpable.
  ASSERT_EQ(kill(root, SIGSTOP), 0);
  std::optional<nlohmann::json> stopped;
  while (auto next = readLine(host, kWaitMs)) {
    nlohmann::json message = nlohmann::json::parse(*next, nullptr, false);
    if (message.is_object() && message.value("type", "") == "stopped") {
      stopped = message;
      break;
    }
  }
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["processesStopped"], true) << *stopped;
  EXPECT_EQ((*stopped)["reason"], "guardian-unresponsive") << *stopped;
  EXPECT_TRUE(exitedOrZombie(root)) << "the root agent outlived the watch agent's stop";
  closeInput(host);
  EXPECT_EQ(waitExit(host, kWaitMs), 0);
}

}  // namespace
}  // namespace cordwell::test
