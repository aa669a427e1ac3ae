// Real Chromium under a whole session, run as an unprivileged user (Chromium keeps its
// own sandbox only when not root) in a delegated cgroup subtree: DevTools over the
// pipes, a page loaded through the loopback relay and a real SOCKS5 upstream, the same
// load refused once the network is closed, nothing reached from the browser's network
// namespace but the relay, and no Chromium process left at the end.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/proxy_upstreams.h"
#include "platform/text/base64.h"
#include "support/browser_namespaces.h"
#include "support/host_session.h"
#include "support/loopback_listener.h"
#include "support/process_helpers.h"
#include "support/temp_dir.h"
#include "support/user_host.h"

namespace cordwell::test {
namespace {

const char kChromium[] = "/usr/lib/chromium/chromium";
const char kMicrosocks[] = "/usr/bin/microsocks";
const char kFirstPage[] = "cordwell-through-the-relay";
const char kSecondPage[] = "cordwell-after-the-gate-closed";
constexpr int kLineMs = 60000;

using Clock = std::chrono::steady_clock;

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

    host = startDelegatedSession("nobody");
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
    // Appended to a string: GCC 12 at -O3 wrongly warns (-Wrestrict) when a literal is prepended.
    body["id"] = std::string("r") + std::to_string(++lastId);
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
  UserDataPipe data;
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
  pid_t browser = launch["result"]["pid"];
  EXPECT_EQ(request({{"command", "status"}})["result"]["confinement"], "namespaces");
  EXPECT_TRUE(inOwnPidNamespace(browser));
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
  // The namespace's link makes the page count itself online, as it would outside.
  nlohmann::json online = devtools("Runtime.evaluate", {{"expression", "navigator.onLine"}, {"returnByValue", true}},
                                   sessionId);
  EXPECT_EQ(online["result"]["result"].value("value", false), true) << online;
  // And it carries no IPv6 address of its own: a link-local one would turn valid a second
  // or two after the link came up, a change of address that fails the requests in flight
  // (ERR_NETWORK_CHANGED). Only loopback's may be there.
  std::istringstream addresses(readFile("/proc/" + std::to_string(browser) + "/net/if_inet6"));
  for (std::string line; std::getline(addresses, line);) {
    EXPECT_EQ(line.substr(line.find_last_of(' ') + 1), "lo") << line;
  }

  // From inside the browser's network namespace a listener of the machine's loopback is
  // not reached directly; the page came through the relay and the upstream only.
  int browserNetwork = open(("/proc/" + std::to_string(browser) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(browserNetwork, 0);
  int direct = connectLoopbackIn(browserNetwork, firstPage.listener.port);
  EXPECT_LT(direct, 0) << "a direct connection left the browser's network namespace";
  if (direct >= 0) close(direct);
  close(browserNetwork);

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
