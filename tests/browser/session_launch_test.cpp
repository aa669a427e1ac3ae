// A whole session driven as a host drives it, with the fake browser: "init", a lease,
// "launch", the DevTools relay and the browser's end, through the real binaries.
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/text/base64.h"
#include "support/browser_namespaces.h"
#include "support/fake_browser_record.h"
#include "support/host_session.h"
#include "support/process_helpers.h"
#include "support/temp_dir.h"

namespace cordwell::test {
namespace {

// Each test gets a fresh session whose first line SetUp has already read, sends it JSON requests
// through the fixture, and reads JSON lines back. Replies and unprompted events share that one
// line stream, so a test has to read each expected event in its place or the next request takes it
// for a reply. Bytes from the browser come back apart from this, on a Unix socket that the fixture
// listens on and that is connected during "init". Pids gathered along the way let TearDown check
// that the processes are gone.
constexpr int kLineMs = 30000;

// The host's side of a session: its pipes to the client session, its data pipe
// listener, and the requests it sends.
class HostDrivenSession : public ::testing::Test {
 protected:
  // The listener is bound and listening before the session starts, because "init" hands its path
  // over to be connected to. SIGPIPE is ignored so that writing to a session that has ended fails
  // as a write and does not kill the test program.
  void SetUp() override {
    CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
    signal(SIGPIPE, SIG_IGN);
    dataListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dataPipeName();
    // std::string::copy adds no terminator; the zeroed address supplies it, and the byte held back
    // keeps it there.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(dataListener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(dataListener, 4), 0);
    host = startTestSession();
    ASSERT_GT(host.pid, 0);
    auto ready = nextMessage();
    ASSERT_TRUE(ready);
    ASSERT_EQ((*ready)["type"], "ready") << *ready;
    rootPid = (*ready)["nativePid"];
  }

  // Closing the input lets the session end, and only after its exit are leftovers looked for. The
  // exit code must be 0 in every test, also where the session has already stopped by itself.
  void TearDown() override {
    if (host.pid > 0) {
      closeInput(host);
      EXPECT_EQ(waitExit(host, 60000), 0);
      std::vector<pid_t> pids{rootPid};
      pids.insert(pids.end(), browserPids.begin(), browserPids.end());
      EXPECT_EQ(leftovers("", "", pids, 20000), "");
    }
    if (dataFd >= 0) close(dataFd);
    if (dataListener >= 0) close(dataListener);
  }

  std::string dataPipeName() const { return dir / "cdp.sock"; }

  // Gives nullopt when no line comes in time. A line that is not JSON makes parse throw, which
  // fails the test.
  std::optional<nlohmann::json> nextMessage(int timeoutMs = kLineMs) {
    auto line = readLine(host, timeoutMs);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line);
  }

  // Numbers the requests "1", "2" and so on, but does not match the reply's id: it returns the
  // next line, even if that is an event. A failed write or a missing line gives a null value.
  nlohmann::json request(nlohmann::json body) {
    body["id"] = std::to_string(++lastId);
    if (!writeRequest(host, body.dump())) return {};
    auto reply = nextMessage();
    return reply ? *reply : nlohmann::json();
  }

  // "init" with the fake browser, then a lease of five minutes.
  void initWithLease() {
    std::string token(32, 't');
    nlohmann::json reply = request({{"command", "init"},
                                    {"executable", CORDWELL_FIXTURE_FAKE_BROWSER},
                                    {"upstreamPort", 9},
                                    {"dataPipeName", dataPipeName()},
                                    {"dataPipeToken", platform::base64Encode(token.data(), token.size())}});
    ASSERT_EQ(reply["ok"], true) << reply;
    // The connection waits in the listen backlog, so accepting after the reply loses nothing.
    dataFd = accept4(dataListener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(dataFd, 0);
    // The token comes first on the connection, as 32 raw bytes. Reading it here leaves only
    // relayed browser bytes for later calls.
    ASSERT_EQ(readExactly(32), token);
    nlohmann::json ticket = request({{"command", "ticket"}});
    ASSERT_EQ(ticket["ok"], true) << ticket;
    // The grant has to quote the ticket the session just issued.
    nlohmann::json grant = request({{"command", "grant"}, {"ticket", ticket["result"]["ticket"]},
                                    {"sequence", 1}, {"remainingMs", 300000}});
    ASSERT_EQ(grant["ok"], true) << grant;
  }

  nlohmann::json launch(nlohmann::json arguments, bool cdpPipe) {
    // The record in a directory of its own: a writable grant never shows the browser's
    // own executable, which some of these tests place in `dir`.
    std::string browserDir = dir / "browser";
    mkdir(browserDir.c_str(), 0700);
    arguments.push_back("--record=" + browserDir + "/record");
    nlohmann::json reply = request({{"command", "launch"},
                                    {"arguments", arguments},
                                    {"cdpPipe", cdpPipe},
                                    {"grants", {{{"path", browserDir}, {"writable", true}}}}});
    if (reply.value("ok", false)) browserPids.push_back(reply["result"]["pid"]);
    return reply;
  }

  // Blocks until `count` bytes are in or the stream ends, and then returns what it has. Each read
  // is capped at what is still missing, so bytes beyond `count` stay for the next call.
  std::string readExactly(size_t count) {
    std::string data;
    while (data.size() < count) {
      char buffer[65536];
      ssize_t n = read(dataFd, buffer, std::min(sizeof buffer, count - data.size()));
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }

  // An accepted reply, or one without "ok", gives "", so comparing it with an expected reason
  // fails.
  static std::string detailOf(const nlohmann::json& reply) {
    if (reply.value("ok", true) || !reply["detail"].is_string()) return "";
    return reply["detail"];
  }

  TempDir dir;
  HostedSession host;
  int dataListener = -1;
  // Stays -1 until "init" has connected; a test that closes it sets it back to -1.
  int dataFd = -1;
  int lastId = 0;
  int rootPid = -1;
  std::vector<pid_t> browserPids;
};

TEST_F(HostDrivenSession, LaunchRefusalsThenTheBrowserUnderControlUntilItIsKilled) {
  // Before "init" and before a lease, nothing starts.
  EXPECT_EQ(detailOf(launch(nlohmann::json::array(), false)), "not-initialized");
  nlohmann::json early = request({{"command", "cdp-write"}, {"data", "eA=="}});
  EXPECT_EQ(early["code"], "cdp-unavailable") << early;
  initWithLease();
  for (const char* argument : {"--no-sandbox", "-proxy-server=socks5://x", "--no-proxy-server", "--",
                               "--Disable-Setuid-Sandbox", "-renderer-cmd-prefix=/bin/sh -c x"}) {
    EXPECT_EQ(detailOf(launch({argument}, true)), "unsafe-argument") << argument;
  }
  nlohmann::json reply = launch({"--daemons=2"}, true);
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["result"]["imagePath"], CORDWELL_FIXTURE_FAKE_BROWSER);
  int browser = reply["result"]["pid"];
  EXPECT_EQ(detailOf(launch(nlohmann::json::array(), true)), "cannot-launch");

  BrowserRecord seen = waitForRecord(dir / "browser/record");
  ASSERT_TRUE(seen.present);
  ASSERT_EQ(seen.daemons.size(), 2u);
  translateRecordPids(seen, browser);
  EXPECT_EQ(seen.descriptors, (std::vector<int>{0, 1, 2, 3, 4}));
  ASSERT_GE(seen.arguments.size(), 4u);
  EXPECT_EQ(seen.arguments.back(), "--remote-debugging-pipe");
  EXPECT_EQ(seen.arguments[seen.arguments.size() - 2], "--proxy-bypass-list=<-loopback>");

  // "status" lists the browser and its detached children with their process groups; the
  // browser leads a session of its own, so no group of its processes holds an agent.
  nlohmann::json status = request({{"command", "status"}});
  ASSERT_EQ(status["ok"], true) << status;
  std::map<int, int> groups;
  for (const nlohmann::json& process : status["result"]["processes"]) groups[process["pid"]] = process["processGroup"];
  ASSERT_EQ(groups.size(), 3u) << status;
  EXPECT_EQ(groups[browser], browser);
  EXPECT_NE(groups[browser], getpgid(rootPid));
  for (int daemon : seen.daemons) {
    EXPECT_EQ(groups[daemon], getpgid(daemon));  // a group of their own session
    EXPECT_NE(groups[daemon], groups[browser]);
  }

  // Chunks in order, each answered, echoed back byte for byte on the data pipe.
  std::string chunks[] = {std::string(32768, 'a'), "", "{\"id\":3}"};
  std::string all;
  for (const std::string& chunk : chunks) {
    nlohmann::json written = request({{"command", "cdp-write"}, {"data", platform::base64Encode(chunk.data(), chunk.size())}});
    EXPECT_EQ(written["result"]["written"], chunk.size()) << written;
    all += chunk;
  }
  EXPECT_EQ(readExactly(all.size()), all);

  // The browser's end: one cdp-closed, and once its children are gone too, the stop.
  for (int daemon : seen.daemons) kill(daemon, SIGKILL);
  ASSERT_EQ(kill(browser, SIGKILL), 0);
  auto closed = nextMessage();
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, nlohmann::json({{"type", "cdp-closed"}}));
  auto stopped = nextMessage();
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["type"], "stopped") << *stopped;
  EXPECT_EQ((*stopped)["reason"], "browser-exited") << *stopped;
}

TEST_F(HostDrivenSession, ExecutableThroughALinkIsNotProvedAndAnOversizedChunkEndsTheSession) {
  // Beside the record's directory, not above it: a writable grant never shows the
  // browser's own install directory.
  ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
  std::string link = dir / "bin/browser-link";
  ASSERT_EQ(symlink(CORDWELL_FIXTURE_FAKE_BROWSER, link.c_str()), 0);
  std::string token(32, 'k');
  nlohmann::json init = request({{"command", "init"}, {"executable", link}, {"upstreamPort", 9},
                                 {"dataPipeName", dataPipeName()},
                                 {"dataPipeToken", platform::base64Encode(token.data(), token.size())}});
  ASSERT_EQ(init["ok"], true) << init;
  dataFd = accept4(dataListener, nullptr, nullptr, SOCK_CLOEXEC);
  nlohmann::json ticket = request({{"command", "ticket"}});
  request({{"command", "grant"}, {"ticket", ticket["result"]["ticket"]}, {"sequence", 1}, {"remainingMs", 300000}});
  EXPECT_EQ(detailOf(launch(nlohmann::json::array(), true)), "spawn-ownership");

  std::string tooLong(32769, 'x');
  writeRequest(host, nlohmann::json({{"id", "big"}, {"command", "cdp-write"},
                                     {"data", platform::base64Encode(tooLong.data(), tooLong.size())}}).dump());
  auto stopped = nextMessage();
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["reason"], "native-protocol-failure") << *stopped;
}

TEST_F(HostDrivenSession, ClosingTheDataPipeGivesCdpClosedWhileTheBrowserRuns) {
  initWithLease();
  nlohmann::json reply = launch(nlohmann::json::array(), true);
  ASSERT_EQ(reply["ok"], true) << reply;
  close(dataFd);
  // Keeps TearDown from closing the same number twice.
  dataFd = -1;
  // The reply and cdp-closed come from two threads of the root agent, in either order.
  nlohmann::json first = request({{"command", "cdp-write"}, {"data", "cGluZw=="}});
  auto second = nextMessage();
  ASSERT_TRUE(second);
  // Only the reply carries an "id", which tells the two lines apart. Both are read by now, so
  // "status" gets its own reply.
  nlohmann::json written = first.contains("id") ? first : *second;
  nlohmann::json closed = first.contains("id") ? *second : first;
  // Eight base64 characters make 6 bytes, less 2 for the padding, so 4.
  EXPECT_EQ(written["result"]["written"], 4) << written;
  EXPECT_EQ(closed, nlohmann::json({{"type", "cdp-closed"}}));
  nlohmann::json status = request({{"command", "status"}});
  // The browser, launched without daemons, is still listed after its pipe has closed.
  EXPECT_EQ(status["result"]["processes"].size(), 1u) << status;
}

}  // namespace
}  // namespace cordwell::test
