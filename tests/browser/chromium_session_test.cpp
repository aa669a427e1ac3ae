// Real Chromium under a whole session, run as an unprivileged user (Chromium keeps its
// own sandbox only when not root) in a delegated cgroup subtree: DevTools over the
// pipes, a page loaded through the loopback relay and a real SOCKS5 upstream, the same
// load refused once the network is closed, nothing reached from the browser's network
// namespace but the relay, and no Chromium process left at the end.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

  // "init" with Chromium, the data pipe authenticated, and a lease.
  void initWithLease() {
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
  }

  // A page target of the browser, attached: its session id.
  std::string attachedPage() {
    nlohmann::json target = devtools("Target.createTarget", {{"url", "about:blank"}});
    std::string targetId = target["result"].value("targetId", "");
    EXPECT_FALSE(targetId.empty()) << target;
    nlohmann::json attached = devtools("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}});
    std::string sessionId = attached["result"].value("sessionId", "");
    EXPECT_FALSE(sessionId.empty()) << attached;
    return sessionId;
  }

  // Whether the page comes to show `text` within a minute.
  bool pageShows(const std::string& sessionId, const std::string& text) {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (pageText(sessionId) != text) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // The names a file: listing of `directory` shows, as the page reads them.
  std::vector<std::string> listing(const std::string& sessionId, const std::string& directory) {
    devtools("Page.navigate", {{"url", "file://" + directory}}, sessionId);
    std::string expression =
        "document.readyState === 'complete' && document.querySelector('#tbody') ? "
        "JSON.stringify([...document.querySelectorAll('#tbody a.icon')].map(a => a.textContent)"
        ".map(n => n.replace(/\\/$/, '')).filter(n => n !== '..')) : ''";
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      nlohmann::json result = devtools("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}},
                                       sessionId);
      std::string names = result["result"]["result"].value("value", "");
      if (!names.empty()) {
        std::vector<std::string> sorted = nlohmann::json::parse(names);
        std::sort(sorted.begin(), sorted.end());
        return sorted;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no listing of " << directory;
    return {};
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
  ASSERT_NO_FATAL_FAILURE(initWithLease());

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

  std::string sessionId = attachedPage();
  ASSERT_FALSE(sessionId.empty());
  EXPECT_EQ(navigate(sessionId, firstPage), "");
  EXPECT_TRUE(pageShows(sessionId, kFirstPage));
  // What the browser itself lists of its view: the user's terminals, the host's /tmp and
  // the data pipe beside its profile are not there.
  std::string scratch = dir.path().substr(dir.path().rfind('/') + 1);
  EXPECT_EQ(listing(sessionId, "/dev/pts/"), std::vector<std::string>{"ptmx"});
  std::vector<std::string> tmp = listing(sessionId, "/tmp/");
  // Besides the way to its profile, only what Chromium made there itself.
  std::erase_if(tmp, [](const std::string& name) {
    return name.rfind("org.chromium.", 0) == 0 || name.rfind(".org.chromium.", 0) == 0;
  });
  EXPECT_EQ(tmp, std::vector<std::string>{scratch});
  EXPECT_EQ(listing(sessionId, dir.path() + "/"), std::vector<std::string>{"profile"});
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

// An X server of the test's own, as a desktop's: its display number, or -1.
struct XServer {
  pid_t pid = -1;
  int display = -1;

  XServer() {
    int numbers[2];
    if (pipe2(numbers, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(numbers[1], 3);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-ac", "-screen", "0",
            "1024x768x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(numbers[1]);
    char text[16] = {};
    ssize_t n = read(numbers[0], text, sizeof text - 1);
    close(numbers[0]);
    if (n > 0) display = atoi(text);
  }
  ~XServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// What the X server shows: its windows, with their names and classes.
std::string windowTree(int display) {
  std::string command = "xwininfo -root -tree -display :" + std::to_string(display) + " 2>/dev/null";
  std::string tree;
  if (FILE* output = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, output)) > 0;) tree.append(buffer, n);
    pclose(output);
  }
  return tree;
}

// Headful, inside its own view: the X server's socket is the one thing of the host's
// /tmp in view, DISPLAY comes from the launch, and the page is drawn in a window there.
TEST_F(ChromiumSession, HeadfulItDrawsOnTheHostsXDisplayFromInsideItsView) {
  XServer x;
  ASSERT_GE(x.display, 0) << "Xvfb did not start";
  ASSERT_NO_FATAL_FAILURE(initWithLease());
  nlohmann::json launch = request({{"command", "launch"},
                                   {"arguments",
                                    {"--ozone-platform=x11", "--disable-gpu", "--disable-quic",
                                     "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + profileDir()}},
                                   {"environment", {{"DISPLAY", ":" + std::to_string(x.display)}}},
                                   {"cdpPipe", true}});
  ASSERT_EQ(launch["ok"], true) << launch;
  std::string sessionId = attachedPage();
  ASSERT_FALSE(sessionId.empty());
  EXPECT_EQ(navigate(sessionId, firstPage), "");
  EXPECT_TRUE(pageShows(sessionId, kFirstPage));
  std::string tree;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while ((tree = windowTree(x.display)).find("Chromium") == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(tree.find("Chromium"), std::string::npos) << tree;
  closeInput(host);
  EXPECT_EQ(waitExit(host, 60000), 0);
  host.pid = -1;
}

}  // namespace
}  // namespace cordwell::test
