// `cmake --install` puts Cordwell and its runner side by side, and the installed Cordwell
// runs its sessions with the installed runner: the build tree may be gone.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "launchctl/runner_fixture.h"

namespace cordwell::test {
namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 20000;

TEST(InstallTest, TheInstalledCordwellRunsASessionWithTheRunnerBesideIt) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "hiding the build tree takes a mount namespace";
  const fs::path build = fs::path(CORDWELL_BINARY).parent_path();
  TempDir prefix;
  RunResult install =
      runProgram({"/usr/bin/env", "cmake", "--install", build, "--prefix", prefix.path()});
  ASSERT_EQ(install.status, 0) << install.err;
  const std::string cordwell = prefix / "libexec/cordwell/Cordwell";
  const std::string runner = prefix / "libexec/cordwell/launchctl";
  ASSERT_TRUE(fs::exists(cordwell));
  ASSERT_TRUE(fs::exists(runner));

  // The host, and all it starts, sees an empty directory where the build tree was.
  HostedSession session = startHosted([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", build.c_str(), "tmpfs", MS_RDONLY, "size=4k") != 0) {
      return 120;
    }
    execl(cordwell.c_str(), cordwell.c_str(), "--test-session", static_cast<char*>(nullptr));
    return 127;
  });
  std::optional<std::string> line = readLine(session, kWaitMs);
  ASSERT_TRUE(line) << "no ready line; exit status " << waitExit(session, kWaitMs);
  nlohmann::json ready = nlohmann::json::parse(*line, nullptr, false);
  ASSERT_EQ(ready.value("type", ""), "ready") << *line;
  const pid_t agents[] = {ready["nativePid"].get<pid_t>(), ready["watchPid"].get<pid_t>()};
  for (pid_t agent : agents) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(agent) + "/exe"), cordwell);
    // Started by the installed runner: its reaper is that runner.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(parentOf(agent)) + "/exe"), runner);
  }
  std::string dir, label;
  ASSERT_TRUE(sessionOfAgent(agents[0], dir, label));

  ASSERT_TRUE(writeRequest(session, R"({"id":"1","command":"status"})"));
  line = readLine(session, kWaitMs);
  ASSERT_TRUE(line);
  EXPECT_EQ(nlohmann::json::parse(*line, nullptr, false).value("id", ""), "1") << *line;
  closeInput(session);
  while (readLine(session, kWaitMs)) {
  }
  EXPECT_EQ(waitExit(session, kWaitMs), 0);
  EXPECT_EQ(leftovers(dir, label, {agents[0], agents[1]}, kWaitMs), "");
}

}  // namespace
}  // namespace cordwell::test
