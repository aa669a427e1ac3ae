// The destination policy at the relay, with the test as the browser: real sockets, a
// real SOCKS5 upstream where the page must arrive, and a bare listener where it matters
// exactly which bytes reach upstream, or that none do.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/local_socket.h"
#include "browser/proxy_fixture.h"
#include "browser/proxy_upstreams.h"
#include "support/loopback_listener.h"
#include "support/read_exactly.h"

namespace cordwell::test {
namespace {

using Json = nlohmann::json;

const std::string kGreeting("\x05\x01\x00", 3);

std::string portBytes(uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

std::string nameRequest(const std::string& host, uint16_t port) {
  return std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host +
         portBytes(port);
}

std::string addressRequest(char type, const std::string& address, uint16_t port) {
  return std::string("\x05\x01\x00", 3) + type + address + portBytes(port);
}

// The SOCKS5 reply code the relay's side gives `request` (after the greeting), or -1
// when the connection ends first.
int replyTo(int fd, const std::string& request) {
  char choice[2];
  char reply[10];
  if (!writeAll(fd, kGreeting.data(), kGreeting.size()) || !readExactly(fd, choice, 2) ||
      choice[0] != 5 || choice[1] != 0 || !writeAll(fd, request.data(), request.size()) ||
      !readExactly(fd, reply, sizeof reply)) {
    return -1;
  }
  return static_cast<unsigned char>(reply[1]);
}

bool readableWithin(int fd, int timeoutMs) {
  struct pollfd entry = {fd, POLLIN, 0};
  return poll(&entry, 1, timeoutMs) == 1;
}

class ProxyPolicyTest : public ProxyRelayTest {
 protected:
  void setPolicy(const Json& policy) {
    command({{"command", "network-policy"}, {"policy", policy}});
  }
  Json policyStatus() { return command({{"command", "status"}})["networkPolicy"]; }
  std::vector<RefusalReport> reports() {
    std::lock_guard<std::mutex> lock(session->stateMutex);
    return takeRefusals(session->refusals);
  }
  // Connects to `host`:`port` through the relay to the bare `upstream`, which answers as
  // a SOCKS5 proxy would; checks that it received the browser's opening unchanged and in
  // order, with `ahead` (sent by the browser right after its request, before any answer)
  // only after the request.
  int openThrough(LoopbackListener& upstream, const std::string& host, uint16_t port,
                  int& upstreamSide, const std::string& ahead = "") {
    int browser = connectLoopback(listenerPort);
    std::string request = nameRequest(host, port);
    char choice[2];
    EXPECT_TRUE(writeAll(browser, kGreeting.data(), kGreeting.size()));
    EXPECT_TRUE(readExactly(browser, choice, 2));
    EXPECT_TRUE(writeAll(browser, request.data(), request.size()));
    if (!ahead.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(writeAll(browser, ahead.data(), ahead.size()));
    }
    upstreamSide = upstream.acceptWithin(20000);
    EXPECT_GE(upstreamSide, 0) << host;
    std::string greeting(kGreeting.size(), '\0');
    EXPECT_TRUE(readExactly(upstreamSide, greeting.data(), greeting.size()));
    EXPECT_EQ(greeting, kGreeting);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(readableWithin(upstreamSide, 0)) << "the request came before the answer";
    EXPECT_TRUE(writeAll(upstreamSide, "\x05\x00", 2));
    std::string received(request.size() + ahead.size(), '\0');
    EXPECT_TRUE(readExactly(upstreamSide, received.data(), received.size()));
    EXPECT_EQ(received, request + ahead) << "upstream got the opening changed";
    std::string reply = std::string("\x05\x00\x00\x01", 4) + std::string(6, '\0');
    EXPECT_TRUE(writeAll(upstreamSide, reply.data(), reply.size()));
    char replied[10];
    EXPECT_TRUE(readExactly(browser, replied, sizeof replied));
    EXPECT_EQ(std::string(replied, 10), reply) << "the browser was answered twice";
    return browser;
  }
};

TEST_F(ProxyPolicyTest, AnAllowedPageArrivesThroughARealSocksProxy) {
  SocksProxy proxy;
  ASSERT_TRUE(proxy.running()) << "microsocks did not start";
  std::string body(2 * 1024 * 1024 + 5, 'x');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 509);
  HttpServer server(body);
  openListener(proxy.port);
  setPolicy({{"allow", {"127.0.0.1"}}, {"deny", {"10.0.0.0/8"}}});
  for (const std::string& request :
       {addressRequest('\x01', std::string("\x7f\x00\x00\x01", 4), server.listener.port),
        nameRequest("127.0.0.1", server.listener.port)}) {
    int browser = connectLoopback(listenerPort);
    ASSERT_EQ(replyTo(browser, request), 0);
    std::string response;
    ASSERT_TRUE(httpGet(browser, response));
    close(browser);
    size_t headerEnd = response.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_TRUE(response.substr(headerEnd + 4) == body) << "the page changed on its way";
  }
  EXPECT_TRUE(socketsBecome(0));
  EXPECT_EQ(policyStatus(), (Json{{"rules", 2}, {"refused", 0}, {"unreported", 0}}));
}

TEST_F(ProxyPolicyTest, RefusedDestinationsAreAnsweredByTheRelayAndReported) {
  LoopbackListener upstream;
  openListener(upstream.port);
  setPolicy({{"deny", {"private", "*.Blocked.test", "tracker.test:80"}}});
  struct Case {
    std::string request;
    std::string host;
    uint16_t port;
    std::string rule;
  };
  std::vector<Case> cases = {
      {nameRequest("www.BLOCKED.test", 443), "www.BLOCKED.test", 443, "*.Blocked.test"},
      {nameRequest("tracker.test", 80), "tracker.test", 80, "tracker.test:80"},
      {nameRequest("127.0.0.1", 9222), "127.0.0.1", 9222, "private"},
      {nameRequest("::1", 80), "::1", 80, "private"},
      {nameRequest("localhost", 80), "localhost", 80, "private"},
      {nameRequest("169.254.169.254", 80), "169.254.169.254", 80, "private"},
      {addressRequest('\x01', std::string("\x0a\x00\x00\x05", 4), 22), "10.0.0.5", 22, "private"},
      {addressRequest('\x04', std::string(15, '\0') + '\x01', 631), "::1", 631, "private"},
  };
  for (const Case& test : cases) {
    int browser = connectLoopback(listenerPort);
    EXPECT_EQ(replyTo(browser, test.request), 2) << test.host;
    EXPECT_TRUE(endsWithin(browser, 20000)) << test.host;
    close(browser);
  }
  EXPECT_FALSE(upstream.pending()) << "a refused destination reached upstream";
  std::vector<RefusalReport> reported = reports();
  ASSERT_EQ(reported.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reported[i].host, cases[i].host);
    EXPECT_EQ(reported[i].port, cases[i].port);
    EXPECT_EQ(reported[i].list, "deny");
    EXPECT_EQ(reported[i].rule, cases[i].rule);
    EXPECT_EQ(reported[i].unreported, 0u);
  }
  // An allowed name goes upstream with the opening unchanged, whatever its case.
  int upstreamSide = -1;
  // Bytes sent ahead of the answer stay behind the request: a second request there is
  // data for the destination, never a request upstream could read instead.
  int browser = openThrough(upstream, "Blocked.test", 443, upstreamSide,
                            nameRequest("www.blocked.test", 443));
  ASSERT_TRUE(writeAll(browser, "ping", 4));
  char echo[4];
  ASSERT_TRUE(readExactly(upstreamSide, echo, 4));
  ASSERT_TRUE(writeAll(upstreamSide, "pong", 4));
  ASSERT_TRUE(readExactly(browser, echo, 4));
  EXPECT_EQ(std::string(echo, 4), "pong");
  EXPECT_EQ(policyStatus()["refused"], cases.size());
  // The gate still cuts everything, allowed destinations included.
  command({{"command", "network"}, {"enabled", false}});
  EXPECT_TRUE(endsWithin(browser, 20000));
  EXPECT_TRUE(endsWithin(upstreamSide, 20000));
  close(browser);
  close(upstreamSide);
  int late = connectLoopback(listenerPort);
  EXPECT_EQ(replyTo(late, nameRequest("example.org", 443)), -1);
  close(late);
  EXPECT_FALSE(upstream.pending());
}

TEST_F(ProxyPolicyTest, AHostileBrowserIsClosedWithoutReachingUpstreamOrStallingOthers) {
  LoopbackListener upstream;
  openListener(upstream.port);
  setPolicy({{"allow", {"*.example.org"}}});
  // Half a greeting, never finished: it holds its own connection only.
  int stalled = connectLoopback(listenerPort);
  ASSERT_TRUE(writeAll(stalled, "\x05\x02\x00", 3));
  struct Case {
    std::string bytes;
    int reply;  // what the relay answers before it closes, -1 for nothing
  };
  std::string longName(255, 'a');
  std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", -1},
      {std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), -1},  // SOCKS4
      {std::string("\x05\x00", 2), -1},
      {std::string("\x05\x01\x02", 3), 0xff},  // password authentication only
      {kGreeting + std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10), 7},  // BIND
      {kGreeting + std::string("\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50", 10), 7},  // UDP
      {kGreeting + std::string("\x05\x01\x00\x09", 4), 8},
      {kGreeting + std::string("\x05\x01\x01\x01\x7f\x00\x00\x01\x00\x50", 10), -1},
      {kGreeting + std::string("\x05\x01\x00\x03\x00\x00\x50", 7), -1},
      {kGreeting + std::string("\x04\x01\x00\x01", 4), -1},
      // A name no resolver takes, at the longest a request can carry.
      {kGreeting + nameRequest(longName, 443), 2},
      // More than any opening, sent at once.
      {kGreeting + std::string("\x05\x01\x00\x03\xff", 5) + std::string(1 << 20, 'b'), 2},
  };
  for (const Case& test : cases) {
    int browser = connectLoopback(listenerPort);
    ASSERT_GE(browser, 0);
    // The whole text may not be taken before the relay closes.
    send(browser, test.bytes.data(), test.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    std::string answer;
    EXPECT_TRUE(readToEnd(browser, answer, 20000)) << "left open: " << test.bytes.substr(0, 20);
    if (test.reply < 0) {
      // At most the answer to the greeting.
      EXPECT_TRUE(answer.empty() || answer == std::string("\x05\x00", 2))
          << "unexpected answer for " << test.bytes.substr(0, 20);
    } else {
      // The answer to the greeting, if one was sent, then the refusal.
      ASSERT_GE(answer.size(), 2u);
      EXPECT_EQ(static_cast<unsigned char>(answer[answer.size() >= 12 ? 3 : 1]), test.reply)
          << test.bytes.substr(0, 20);
    }
    close(browser);
  }
  EXPECT_FALSE(upstream.pending()) << "a hostile opening reached upstream";
  // The stalled connection still waits, and a well-behaved one is served meanwhile.
  EXPECT_FALSE(readableWithin(stalled, 0));
  int upstreamSide = -1;
  int browser = openThrough(upstream, "www.example.org", 443, upstreamSide);
  close(browser);
  close(upstreamSide);
  close(stalled);
  EXPECT_TRUE(socketsBecome(0));
}

TEST_F(ProxyPolicyTest, ANewPolicyCutsTheOpenConnectionsItRefuses) {
  LoopbackListener upstream;
  openListener(upstream.port);
  // Admitted before any policy: its destination was never read.
  int unread = connectLoopback(listenerPort);
  int unreadUpstream = upstream.acceptWithin(20000);
  ASSERT_GE(unreadUpstream, 0);
  setPolicy({{"allow", {"kept.test", "cut.test"}}});
  EXPECT_TRUE(endsWithin(unread, 20000)) << "a connection of unknown destination stayed open";
  close(unread);
  close(unreadUpstream);
  int keptUpstream = -1;
  int cutUpstream = -1;
  int kept = openThrough(upstream, "kept.test", 443, keptUpstream);
  int cut = openThrough(upstream, "cut.test", 443, cutUpstream);
  setPolicy({{"allow", {"kept.test", "cut.test"}}, {"deny", {"cut.test"}}});
  // From the command's reply on, not a byte more goes through.
  ASSERT_TRUE(writeAll(cut, "late", 4));
  EXPECT_TRUE(endsWithin(cut, 20000)) << "a refused connection stayed open";
  std::string after;
  EXPECT_TRUE(readToEnd(cutUpstream, after, 20000));
  EXPECT_EQ(after, "") << "bytes passed after the policy refused the destination";
  ASSERT_TRUE(writeAll(kept, "still", 5));
  char received[5];
  ASSERT_TRUE(readExactly(keptUpstream, received, 5));
  std::vector<RefusalReport> reported = reports();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].host, "cut.test");
  EXPECT_EQ(reported[0].rule, "cut.test");
  // No policy again: what is open stays open.
  setPolicy(nullptr);
  EXPECT_EQ(policyStatus()["rules"], 0);
  ASSERT_TRUE(writeAll(kept, "again", 5));
  ASSERT_TRUE(readExactly(keptUpstream, received, 5));
  for (int fd : {kept, keptUpstream, cut, cutUpstream}) close(fd);
}

TEST_F(ProxyPolicyTest, ABurstOfRefusalsIsCountedButReportedAtABoundedRate) {
  LoopbackListener upstream;
  openListener(upstream.port);
  setPolicy({{"deny", {"*.test"}}});
  constexpr int kBurst = 400;
  for (int i = 0; i < kBurst; ++i) {
    int browser = connectLoopback(listenerPort);
    ASSERT_EQ(replyTo(browser, nameRequest("h" + std::to_string(i) + ".test", 443)), 2);
    close(browser);
  }
  Json status = policyStatus();
  EXPECT_EQ(status["refused"], kBurst);
  std::vector<RefusalReport> reported = reports();
  EXPECT_GE(reported.size(), 1u);
  EXPECT_LE(reported.size(), 64u) << "a burst of refusals became a burst of reports";
  EXPECT_EQ(status["unreported"], kBurst - reported.size());
  EXPECT_FALSE(upstream.pending());
}

}  // namespace
}  // namespace cordwell::test
