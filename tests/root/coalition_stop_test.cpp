#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ownership/coalition.h"
#include "platform/cgroup/cgroup_mount.h"
#include "platform/text/base64.h"
#include "root/session_fixture.h"
#include "support/process_helpers.h"
#include "support/temp_dir.h"

namespace cordwell::test {
namespace {

// A cgroup of its own holding children of the test that only wait to be killed. Whatever
// happens, it kills and reaps them and removes the cgroup when it goes.
struct ChildCgroup {
  std::string path;
  std::vector<pid_t> children;

  bool make() {
    auto mount = platform::cgroup2Mount();
    if (!mount) return false;
    path = mount->path + "/cordwell-root-test-" + std::to_string(getpid());
    return mkdir(path.c_str(), 0755) == 0;
  }

  // Returns once the child runs `program`, so that what the session reads of it is
  // the program's, not this test's.
  bool addChild(const std::string& program = "/bin/sleep") {
    int execed[2];
    if (pipe2(execed, O_CLOEXEC) != 0) return false;
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
      // Exec, so that the test's close-on-exec descriptors (the control channel's
      // ends above all) are not held open by the child.
      execl(program.c_str(), "sleep", "1000", static_cast<char*>(nullptr));
      _exit(127);
    }
    children.push_back(child);
    close(execed[1]);
    char byte;
    ssize_t n;
    while ((n = read(execed[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    close(execed[0]);  // end of input: the exec closed the child's end
    return n == 0 && writeCgroupFile(path + "/cgroup.procs", std::to_string(child));
  }

  // True when every child was killed by SIGKILL (and is reaped) within the limit.
  bool childrenKilled(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pid_t> left = children;
    while (!left.empty()) {
      int status = 0;
      pid_t done = waitpid(left.back(), &status, WNOHANG);
      if (done == left.back()) {
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return false;
        std::erase(children, done);
        left.pop_back();
        continue;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  ~ChildCgroup() {
    for (pid_t child : children) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    if (path.empty()) return;
    // The kernel may need a moment to release the cgroup of the processes just reaped.
    for (int attempt = 0; attempt < 500 && rmdir(path.c_str()) != 0 && errno == EBUSY; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

// Two children of the test in a cgroup of their own, recorded as the session's
// coalition.
class CoalitionSessionTest : public RootSessionTest {
 protected:
  void SetUp() override {
    RootSessionTest::SetUp();
    CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
    ASSERT_TRUE(cgroup.make()) << "cannot make a cgroup";
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(cgroup.addChild()) << "cannot put a child in the cgroup";
    Coalition coalition;
    ASSERT_TRUE(coalitionFor(cgroup.children.front(), coalition));
    record->coalition = coalition;
  }

  ChildCgroup cgroup;
};

TEST_F(CoalitionSessionTest, StopAfterTheClientVanishedStillKillsTheCoalition) {
  start();
  close(peerFd);
  peerFd = -1;
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_TRUE(cgroup.childrenKilled(std::chrono::seconds(30)));
  EXPECT_EQ(record->rootStopped.load(), 1u);
  EXPECT_EQ(record->stopReported.load(), 0u);
}

TEST_F(CoalitionSessionTest, RequestedStopReportsTheCoalitionStopped) {
  start();
  write(R"({"id":"s","command":"stop"})" "\n");
  std::optional<nlohmann::json> stopped = nextLine();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, (nlohmann::json{{"type", "stopped"}, {"reason", "requested"}, {"processesStopped", true}}));
  EXPECT_TRUE(cgroup.childrenKilled(std::chrono::seconds(30)));
  ASSERT_TRUE(waitForRunEnd());
}

TEST_F(CoalitionSessionTest, LaunchedSessionSamplesOwnershipUntilTheBrowserIsGone) {
  session->launched = true;
  start();
  // Confirmed samples keep the root heartbeat fresh while the clock moves on.
  for (int step = 0; step < 3; ++step) {
    advanceClock(1500);
    record->watchBeatMs = nowMs();
    ASSERT_TRUE(answersTwoRequests());
  }
  {
    std::lock_guard<std::mutex> lock(session->stateMutex);
    EXPECT_TRUE(session->ownershipConfirmed);
    EXPECT_EQ(session->ownershipPauses, 0u);
  }
  // One member left is still a browser; none is its exit.
  kill(cgroup.children.front(), SIGKILL);
  ASSERT_TRUE(answersTwoRequests());
  kill(cgroup.children.back(), SIGKILL);
  ASSERT_TRUE(stoppedWith("browser-exited"));
  ASSERT_TRUE(waitForRunEnd());
}

TEST_F(CoalitionSessionTest, StatusGivesAnExecutablePathThatIsNotUtf8Losslessly) {
  TempDir dir;
  std::string program = dir / "sleep\xff\xc3(";  // the directory's path is canonical
  std::filesystem::copy_file("/bin/sleep", program);
  ASSERT_TRUE(cgroup.addChild(program));
  pid_t odd = cgroup.children.back();
  session->initialized = true;
  record->progressMs = nowMs();
  start();
  write(R"({"id":"s","command":"status"})" "\n");
  std::optional<nlohmann::json> reply = nextLine();
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ((*reply)["ok"], true) << *reply;
  const nlohmann::json& processes = (*reply)["result"]["processes"];
  ASSERT_EQ(processes.size(), 3u) << *reply;
  for (const nlohmann::json& process : processes) {
    if (process["pid"] != odd) {
      // A path that is UTF-8 already comes as it is, alone.
      EXPECT_EQ(process["imagePath"], std::filesystem::canonical("/bin/sleep").string()) << process;
      EXPECT_FALSE(process.contains("imagePathBase64")) << process;
      continue;
    }
    std::string readable = dir / "sleep\xEF\xBF\xBD\xEF\xBF\xBD(";
    EXPECT_EQ(process["imagePath"], readable);
    ASSERT_TRUE(process["imagePathBase64"].is_string()) << process;
    auto bytes = platform::base64Decode(process["imagePathBase64"].get<std::string>());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), program);
  }
  // Its executable goes with the directory, and a process whose file is deleted cannot
  // be proved any more: it must not outlive the directory.
  kill(odd, SIGKILL);
}

// The heartbeat check comes before any sample, so it needs no coalition at all.
TEST_F(RootSessionTest, LaunchedSessionWithAStaleRootHeartbeatStops) {
  session->launched = true;
  record->rootBeatMs = nowMs() - 2001;
  start();
  ASSERT_TRUE(stoppedWith("ownership-unconfirmed"));
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_EQ(record->rootStopped.load(), 1u);
}

}  // namespace
}  // namespace cordwell::test
