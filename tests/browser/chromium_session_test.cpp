// Real Chromium under a whole session, run as an unprivileged user (Chromium keeps its
// own sandbox only when not root) in a delegated cgroup subtree: DevTools over the
// pipes, a page loaded through the loopback relay and a real SOCKS5 upstream, the same
// load refused once the network is closed, and no Chromium process left at the end.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "session/local_socket.h"
#include "browser/proxy_upstreams.h"
#include "support/host_session.h"
#include "support/process_helpers.h"
#include "support/temp_dir.h"

namespace cordwell::test {
namespace {

const char kChromium[] = "/usr/lib/chromium/chromium";
const char kMicrosocks[] = "/usr/bin/microsocks";
const std::string kDelegate =
    (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scripts" /
     "delegate-cgroup")
        .string();
const char kFirstPage[] = "cordwell-through-the-relay";
const char kSecondPage[] = "cordwell-after-the-gate-closed";
constexpr int kLineMs = 60000;

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The host's data pipe listener. The root agent accepts only a listener of its own user,
// so a child running as that user listens, and hands every byte it receives to the test
// through a pipe.
struct DataPipe {
  pid_t child = -1;
  int bytes = -1;  // what the root agent wrote on the data pipe
  std::string pending;

  bool start(const std::string& path, uid_t uid, gid_t gid) {
    int ready[2], out[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    child = fork();
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
      int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      path.copy(address.sun_path, sizeof address.sun_path - 1);
      if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0) _exit(1);
      char one = 1;
      if (write(ready[1], &one, 1) != 1) _exit(1);
      int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      char buffer[65536];
      for (;;) {
        ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !writeAll(out[1], buffer, static_cast<size_t>(n))) _exit(0);
      }
    }
    close(ready[1]);
    close(out[1]);
    bytes = out[0];
    char one = 0;
    bool listening = ::read(ready[0], &one, 1) == 1;
    close(ready[0]);
    return listening;
  }

  // Up to `count` bytes, waiting at most until `deadline`.
  std::string read(size_t count, Clock::time_point deadline) {
    while (pending.size() < count) {
      pollfd wait{bytes, POLLIN, 0};
      if (poll(&wait, 1, remainingMs(deadline)) <= 0) break;
      char buffer[65536];
      ssize_t n = ::read(bytes, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
    }
    std::string taken = pending.substr(0, std::min(count, pending.size()));
    pending.erase(0, taken.size());
    return taken;
  }

  // The next NUL-terminated DevTools message.
  std::optional<nlohmann::json> message(Clock::time_point deadline) {
    for (;;) {
      size_t end = pending.find('\0');
      if (end != std::string::npos) {
        std::string text = pending.substr(0, end);
        pending.erase(0, end + 1);
        return nlohmann::json::parse(text, nullptr, false);
      }
      pollfd wait{bytes, POLLIN, 0};
      if (poll(&wait, 1, remainingMs(deadline)) <= 0) return std::nullopt;
      char buffer[65536];
      ssize_t n = ::read(bytes, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending.append(buffer, static_cast<size_t>(n));
    }
  }

  ~DataPipe() {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    if (bytes >= 0) close(bytes);
  }
};

class ChromiumSession : public ::testing::Test {
 protected:
  void SetUp() override {
    CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
    if (geteuid() != 0) GTEST_SKIP() << "running the session as another user needs root";
    const passwd* nobody = getpwnam("nobody");
    bool ready = nobody != nullptr && access(kChromium, X_OK) == 0 && access(kMicrosocks, X_OK) == 0;
    if (!ready) {
      // CI installs both with scripts/install-deps; only a bare machine may skip.
      if (CORDWELL_REQUIRE_CGROUPS) FAIL() << "chromium, microsocks or the user nobody is missing";
      GTEST_SKIP() << "chromium, microsocks or the user nobody is missing";
    }
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    signal(SIGPIPE, SIG_IGN);

    // The user must reach its own directories inside the test's private scratch one.
    chmod(dir.path().c_str(), 0711);
    for (const std::string& own : {hostDir(), profileDir()}) {
      ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
      ASSERT_EQ(chown(own.c_str(), uid, gid), 0);
    }
    ASSERT_TRUE(data.start(hostDir() + "/cdp.sock", uid, gid));
    ASSERT_TRUE(socks.running());

    host = startHosted([] {
      execl(kDelegate.c_str(), kDelegate.c_str(), "nobody", CORDWELL_BINARY, "--test-session",
            static_cast<char*>(nullptr));
      return 127;
    });
    ASSERT_GT(host.pid, 0);
    auto line = readLine(host, kLineMs);
    ASSERT_TRUE(line);
    nlohmann::json readyMessage = nlohmann::json::parse(*line);
    ASSERT_EQ(readyMessage["type"], "ready") << *line;
  }

  void TearDown() override {
    if (host.pid > 0) {
      closeInput(host);
      waitExit(host, 60000);
    }
  }

  std::string hostDir() const { return dir / "host"; }
  std::string profileDir() const { return dir / "profile"; }

  // One request and its reply; other lines (cdp-write replies of earlier requests do
  // not occur here) are not expected.
  nlohmann::json request(nlohmann::json body) {
    body["id"] = "r" + std::to_string(++lastId);
    if (!writeRequest(host, body.dump())) return {};
    auto line = readLine(host, kLineMs);
    return line ? nlohmann::json::parse(*line) : nlohmann::json();
  }

  // Sends one DevTools command through "cdp-write" (NUL-terminated, in chunks of at most
  // 32768 bytes) and returns its answer from the data pipe, skipping events.
  nlohmann::json devtools(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                          const std::string& sessionId = "") {
    int id = ++devtoolsId;
    nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
    if (!sessionId.empty()) message["sessionId"] = sessionId;
    std::string text = message.dump();
    text.push_back('\0');
    for (size_t at = 0; at < text.size(); at += 32768) {
      std::string chunk = text.substr(at, 32768);
      nlohmann::json reply = request({{"command", "cdp-write"}, {"data", platform::base64Encode(chunk.data(), chunk.size())}});
      EXPECT_EQ(reply["result"]["written"], chunk.size()) << reply;
    }
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (auto answer = data.message(deadline)) {
      if (answer->is_object() && answer->value("id", -1) == id) return *answer;
    }
    ADD_FAILURE() << "no answer to " << method;
    return {};
  }

  // Navigates the page and returns "errorText" ("" when the navigation was answered).
  std::string navigate(const std::string& sessionId, const HttpServer& server) {
    std::string url = "http://127.0.0.1:" + std::to_string(server.listener.port) + "/";
    nlohmann::json result = devtools("Page.navigate", {{"url", url}}, sessionId);
    return result["result"].value("errorText", result.contains("error") ? "devtools error" : "");
  }

  std::string pageText(const std::string& sessionId) {
    nlohmann::json result = devtools("Runtime.evaluate",
                                     {{"expression", "document.body ? document.body.innerText : ''"}, {"returnByValue", true}},
                                     sessionId);
    return result["result"]["result"].value("value", "");
  }

  TempDir dir;
  uid_t uid = 0;
  gid_t gid = 0;
  DataPipe data;
  SocksProxy socks;
  HttpServer firstPage{std::string("<html><body>") + kFirstPage + "</body></html>"};
  HttpServer secondPage{std::string("<html><body>") + kSecondPage + "</body></html>"};
  HostedSession host;
  int lastId = 0;
  int devtoolsId = 0;
};

TEST_F(ChromiumSession, DevToolsAndPagesThroughTheRelayUntilTheHostLeaves) {
  std::string token(32, 'c');
  nlohmann::json init = request({{"command", "init"},
                                 {"executable", kChromium},
                                 {"upstreamPort", socks.port},
                                 {"dataPipeName", hostDir() + "/cdp.sock"},
                                 {"dataPipeToken", platform::base64Encode(token.data(), token.size())}});
  ASSERT_EQ(init["ok"], true) << init;
  ASSERT_EQ(data.read(32, Clock::now() + std::chrono::seconds(30)), token);
  nlohmann::json ticket = request({{"command", "ticket"}});
  nlohmann::json grant = request({{"command", "grant"}, {"ticket", ticket["result"]["ticket"]},
                                  {"sequence", 1}, {"remainingMs", 300000}});
  ASSERT_EQ(grant["ok"], true) << grant;

  nlohmann::json launch = request({{"command", "launch"},
                                   {"arguments",
                                    {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + profileDir()}},
                                   {"cdpPipe", true}});
  ASSERT_EQ(launch["ok"], true) << launch;
  EXPECT_EQ(launch["result"]["imagePath"], kChromium);
  // Not root, so Chromium keeps its own sandbox.
  std::string procStatus = readFile("/proc/" + std::to_string(launch["result"]["pid"].get<int>()) + "/status");
  size_t uidLine = procStatus.find("\nUid:");
  ASSERT_NE(uidLine, std::string::npos);
  EXPECT_EQ(std::stoul(procStatus.substr(uidLine + 5)), uid);

  nlohmann::json version = devtools("Browser.getVersion");
  EXPECT_NE(version["result"].value("product", "").find("Chrome"), std::string::npos) << version;

  nlohmann::json target = devtools("Target.createTarget", {{"url", "about:blank"}});
  std::string targetId = target["result"].value("targetId", "");
  ASSERT_FALSE(targetId.empty()) << target;
  nlohmann::json attached = devtools("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}});
  std::string sessionId = attached["result"].value("sessionId", "");
  ASSERT_FALSE(sessionId.empty()) << attached;

  EXPECT_EQ(navigate(sessionId, firstPage), "");
  auto deadline = Clock::now() + std::chrono::seconds(60);
  std::string text;
  while ((text = pageText(sessionId)) != kFirstPage && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(text, kFirstPage);

  nlohmann::json closed = request({{"command", "network"}, {"enabled", false}});
  EXPECT_EQ(closed["result"]["networkEnabled"], false) << closed;
  EXPECT_NE(navigate(sessionId, secondPage), "");
  EXPECT_NE(pageText(sessionId), kSecondPage);

  // Every process of the session, Chromium's helpers included, as the session sees them.
  nlohmann::json status = request({{"command", "status"}});
  std::vector<pid_t> processes;
  for (const nlohmann::json& process : status["result"]["processes"]) processes.push_back(process["pid"]);
  EXPECT_GT(processes.size(), 1u) << status;

  closeInput(host);
  EXPECT_EQ(waitExit(host, 60000), 0);
  host.pid = -1;
  EXPECT_EQ(leftovers("", "", processes, 20000), "");
}

}  // namespace
}  // namespace cordwell::test
