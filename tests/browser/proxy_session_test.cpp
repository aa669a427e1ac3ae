// A whole session, driven as the host drives it: the real Cordwell in test-session
// mode with its agents, a data pipe, a real SOCKS5 upstream, and a lease that lapses.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/proxy_fixture.h"
#include "browser/proxy_upstreams.h"
#include "base/local_socket.h"
#include "platform/text/base64.h"
#include "support/browser_namespaces.h"
#include "support/host_session.h"
#include "support/loopback_listener.h"
#include "support/process_helpers.h"
#include "support/read_exactly.h"
#include "support/temp_dir.h"

namespace cordwell::test {
namespace {

using Json = nlohmann::json;
// Milliseconds that next() waits for a line when the caller names no other limit.
constexpr int kLineMs = 30000;

// Holds one live session per test, spoken to in lines of JSON. Requests, replies and unasked
// events share that one stream, so a test has to read the lines in the order the session writes
// them.
class ProxySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
    dataListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = dir / "cdp.sock";
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(dataListener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening has to start before "init" names this path: the session connects while the test is
    // still waiting for the reply, and the connection sits in the backlog until accept4.
    ASSERT_EQ(listen(dataListener, 1), 0);
    host = startTestSession();
    ASSERT_GT(host.pid, 0);
    // "ready" is taken off the stream here, or the first ask() would mistake it for its reply.
    std::optional<Json> ready = next();
    ASSERT_TRUE(ready.has_value());
    ASSERT_EQ((*ready)["type"], "ready") << ready->dump();
    rootPid = (*ready)["nativePid"];
  }

  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp skipped or failed, so there may be no session to
    // end.
    if (host.pid > 0) {
      closeInput(host);
      EXPECT_EQ(waitExit(host, 60000), 0);
      EXPECT_EQ(leftovers("", "", {rootPid}, 20000), "");
    }
    if (dataFd >= 0) close(dataFd);
    if (dataListener >= 0) close(dataListener);
  }

  // Gives nullopt when no line could be read. A line that is not JSON makes parse throw, which
  // fails the test.
  std::optional<Json> next(int timeoutMs = kLineMs) {
    std::optional<std::string> line = readLine(host, timeoutMs);
    if (!line) return std::nullopt;
    return Json::parse(*line);
  }

  // Returns the next line whatever its id, so an event already under way must be read with next()
  // first. A failed write or a missing line gives a null Json, on which the callers' lookups yield
  // null.
  Json ask(Json body) {
    body["id"] = std::to_string(++lastId);
    if (!writeRequest(host, body.dump())) return {};
    std::optional<Json> reply = next();
    return reply ? *reply : Json();
  }

  // The detail is dumped as JSON, so a text keeps its quotes: the expected value is "\"port\"" and
  // not "port". A refusal without a detail reads as null.
  std::string detail(const Json& body) {
    Json reply = ask(body);
    return reply["ok"] == true ? "ok" : reply["detail"].dump();
  }

  TempDir dir;
  HostedSession host;
  pid_t rootPid = -1;
  // -1 means not open; TearDown closes whatever a test left here.
  int dataListener = -1;
  int dataFd = -1;
  int lastId = 0;
};

TEST_F(ProxySessionTest, ALeasedSessionRelaysUntilTheGateClosesAndTheLeaseLapses) {
  SocksProxy proxy;
  ASSERT_TRUE(proxy.running()) << "microsocks did not start";
  std::string body(1 << 20, 'p');
  // i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern, so a lost or doubled
  // block shows. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 as a char.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  HttpServer server(body);
  std::string token(32, '\0');
  // The values 1, 4, 7 up to 94 all differ, so a token with bytes swapped or cut would not compare
  // equal.
  for (int i = 0; i < 32; ++i) token[i] = static_cast<char>(i * 3 + 1);

  EXPECT_EQ(detail({{"command", "status"}}), "\"not-initialized\"");
  Json init = {{"command", "init"},
               {"executable", "/bin/sh"},
               {"upstreamPort", proxy.port},
               {"dataPipeName", dir / "cdp.sock"},
               {"dataPipeToken", platform::base64Encode(token.data(), token.size())}};
  Json reply = ask(init);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  int listenerPort = reply["result"]["port"];
  // accept4 has no time limit, which is why the reply to "init" is asserted before it.
  dataFd = accept4(dataListener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(dataFd, 0);
  std::string first(32, '\0');
  ASSERT_EQ(read(dataFd, first.data(), 32), 32);
  EXPECT_EQ(first, token);
  EXPECT_EQ(detail(init), "\"already-initialized\"");

  // The listener lives in the browser's network namespace: only from there is it reached.
  EXPECT_LT(connectLoopback(listenerPort), 0) << "the relay is reached from outside";
  int netFd = browserNetworkOf(rootPid);
  ASSERT_GE(netFd, 0) << "the root agent keeps no network namespace";
  auto connectRelay = [&] { return connectLoopbackIn(netFd, listenerPort); };

  // No lease yet: the gate is closed.
  int early = connectRelay();
  ASSERT_GE(early, 0);
  // The connect itself succeeds even with the gate closed; the refusal shows as the connection
  // being ended.
  EXPECT_TRUE(endsWithin(early, 20000));
  close(early);

  std::string ticket = ask({{"command", "ticket"}})["result"]["ticket"];
  // Twelve seconds must cover every step down to the last status below, yet run out within the
  // final wait. If the lease lapsed earlier, ask() would return the "stopped" line as a reply.
  reply = ask({{"command", "grant"}, {"ticket", ticket}, {"sequence", 3}, {"remainingMs", 12000}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();

  Json status = ask({{"command", "status"}})["result"];
  // Adding or removing a status field means changing this count.
  EXPECT_EQ(status.size(), 15u) << status.dump();
  EXPECT_EQ(status["networkPolicy"], (Json{{"rules", 0}, {"refused", 0}, {"unreported", 0}}));
  EXPECT_EQ(status["confinement"], "namespaces");
  EXPECT_EQ(status["isolation"]["filesystem"], "view");
  EXPECT_EQ(status["launched"], false);
  EXPECT_GT(status["remainingMs"], 0);
  // At least a second is gone from the 12000 granted. The last test agrees: there a grant of 1000
  // ms is already expired.
  EXPECT_LE(status["remainingMs"], 11000);
  EXPECT_EQ(status["phase"], "preparing");
  EXPECT_EQ(status["networkEnabled"], true);
  EXPECT_EQ(status["sockets"], 0);
  EXPECT_EQ(status["ownershipConfirmed"], true);
  EXPECT_EQ(status["processes"], Json::array());
  EXPECT_EQ(status["ownershipSampleIssue"], "");

  int browser = connectRelay();
  ASSERT_GE(browser, 0);
  ASSERT_TRUE(socksConnect(browser, server.listener.port));
  // One relayed connection counts twice, for its browser side and its upstream side.
  EXPECT_EQ(ask({{"command", "status"}})["result"]["sockets"], 2);
  std::string response;
  ASSERT_TRUE(httpGet(browser, response));
  close(browser);
  size_t headerEnd = response.find("\r\n\r\n");
  // Without this check npos + 4 would wrap round to 3 and the comparison would start inside the
  // headers.
  ASSERT_NE(headerEnd, std::string::npos);
  // EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not print a megabyte of body.
  EXPECT_TRUE(response.substr(headerEnd + 4) == body);

  // The lease is still running here, so the refusal that follows comes from the switch alone.
  EXPECT_EQ(ask({{"command", "network"}, {"enabled", false}})["result"]["networkEnabled"], false);
  int refused = connectRelay();
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(endsWithin(refused, 20000));
  close(refused);
  EXPECT_EQ(ask({{"command", "status"}})["result"]["sockets"], 0);

  close(netFd);

  // The lease lapses: the session stops on its own.
  std::optional<Json> stopped = next(30000);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ((*stopped)["type"], "stopped");
  EXPECT_EQ((*stopped)["reason"], "lease-expired");
}

// A policy given at "init": the relay answers refused destinations itself, the host hears
// of each refusal as an event, and allowed pages arrive through the real upstream.
TEST_F(ProxySessionTest, ThePolicyGivenAtInitRefusesAndReportsDestinations) {
  SocksProxy proxy;
  ASSERT_TRUE(proxy.running()) << "microsocks did not start";
  std::string body(300000, 'q');
  HttpServer server(body);
  std::string token(32, 't');
  Json init = {{"command", "init"},
               {"executable", "/bin/sh"},
               {"upstreamPort", proxy.port},
               {"dataPipeName", dir / "cdp.sock"},
               {"dataPipeToken", platform::base64Encode(token.data(), token.size())},
               {"network", {{"allow", {"127.0.0.1", "*.example.test"}},
                            {"deny", {"private", "secret.example.test"}}}}};
  Json reply = ask(init);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  int listenerPort = reply["result"]["port"];
  dataFd = accept4(dataListener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(dataFd, 0);
  std::string ticket = ask({{"command", "ticket"}})["result"]["ticket"];
  reply = ask({{"command", "grant"}, {"ticket", ticket}, {"sequence", 1}, {"remainingMs", 60000}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  int netFd = browserNetworkOf(rootPid);
  ASSERT_GE(netFd, 0) << "the root agent keeps no network namespace";

  // Deny wins over allow: the loopback address is private.
  int browser = connectLoopbackIn(netFd, listenerPort);
  ASSERT_GE(browser, 0);
  EXPECT_FALSE(socksConnect(browser, server.listener.port));
  close(browser);
  // The event has to be read before the next ask(), which would otherwise return it as the reply.
  std::optional<Json> event = next();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, (Json{{"type", "network-refused"}, {"host", "127.0.0.1"},
                          {"port", server.listener.port}, {"list", "deny"}, {"rule", "private"},
                          {"unreported", 0}}));

  // Without the private class the same page arrives.
  reply = ask({{"command", "network-policy"},
               {"policy", {{"allow", {"127.0.0.1", "*.example.test"}}}}});
  // The new policy replaces the one from "init" instead of adding to it: two rules are left of the
  // former four, and the deny list is gone.
  EXPECT_EQ(reply["result"], (Json{{"rules", 2}})) << reply.dump();
  browser = connectLoopbackIn(netFd, listenerPort);
  ASSERT_TRUE(socksConnect(browser, server.listener.port));
  std::string response;
  ASSERT_TRUE(httpGet(browser, response));
  close(browser);
  EXPECT_EQ(response.substr(response.find("\r\n\r\n") + 4), body);

  // A name the allow list does not hold.
  browser = connectLoopbackIn(netFd, listenerPort);
  const unsigned char greeting[] = {5, 1, 0};
  unsigned char answer[10];
  ASSERT_TRUE(writeAll(browser, greeting, sizeof greeting));
  ASSERT_TRUE(readExactly(browser, answer, 2));
  // The lengths are given because the text holds a zero byte, where a plain C string would end.
  // 0x0b is 11, the length of "example.org", and 01 bb is port 443. The name is a separate literal
  // since its "e" would otherwise be read as another hex digit of \x0b.
  std::string request = std::string("\x05\x01\x00\x03\x0b", 5) + "example.org" +
                        std::string("\x01\xbb", 2);
  ASSERT_TRUE(writeAll(browser, request.data(), request.size()));
  ASSERT_TRUE(readExactly(browser, answer, 10));
  EXPECT_EQ(answer[1], 2) << "not refused by ruleset";
  close(browser);
  event = next();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["type"], "network-refused");
  EXPECT_EQ((*event)["host"], "example.org");
  EXPECT_EQ((*event)["list"], "allow");
  // No rule matched the name, so there is none to report, unlike the deny case above.
  EXPECT_EQ((*event)["rule"], nullptr);
  Json status = ask({{"command", "status"}})["result"];
  // The count of refusals outlives the change of policy: one from before it, one after.
  EXPECT_EQ(status["networkPolicy"], (Json{{"rules", 2}, {"refused", 2}, {"unreported", 0}}));
  EXPECT_EQ(detail({{"command", "network-policy"}, {"policy", {{"deny", {"*"}}}}}),
            "\"network-rule\"");
  close(netFd);
  EXPECT_EQ(ask({{"command", "stop"}})["type"], "stopped");
}

// The failure texts as the host sees them, in the order a host could meet them.
TEST_F(ProxySessionTest, EachRuleIsAnsweredWithItsText) {
  std::string token(32, 'k');
  // 65535 is the highest port accepted, one below the refused 65536. This test relays nothing, so
  // it needs no upstream there.
  Json init = {{"command", "init"},
               {"executable", "/bin/sh"},
               {"upstreamPort", 65535},
               {"dataPipeName", dir / "cdp.sock"},
               {"dataPipeToken", platform::base64Encode(token.data(), token.size())}};
  // Takes the request by value, so init itself stays intact for the later steps.
  auto with = [](Json request, const char* key, Json value) {
    request[key] = std::move(value);
    return request;
  };
  // Fetches a fresh ticket from the session on each call but does not send the grant; the caller
  // does that, at once or later.
  auto grant = [&](int64_t sequence, int64_t remainingMs) {
    std::string ticket = ask({{"command", "ticket"}})["result"]["ticket"];
    return Json{{"command", "grant"}, {"ticket", ticket}, {"sequence", sequence},
                {"remainingMs", remainingMs}};
  };
  struct Step {
    Json request;
    std::string expected;
  };
  // The steps share one session, so their order counts. The faulty "init" requests come first and
  // leave it uninitialized, since the good one still succeeds. At the end, 99 units do not make up
  // for falling from stage 2 to 1.
  std::vector<Step> before = {
      {{{"command", "status"}}, "\"not-initialized\""},
      {with(init, "executable", "bin/sh"), "\"executable\""},
      {with(init, "upstreamPort", 0), "\"port\""},
      {with(init, "upstreamPort", 65536), "\"port\""},
      {with(init, "dataPipeName", "cdp.sock"), "\"data-directory\""},
      {with(init, "dataPipeToken", platform::base64Encode(token.data(), 31)), "\"data-token\""},
      {init, "ok"},
      {init, "\"already-initialized\""},
      {{{"command", "network"}, {"enabled", true}}, "\"network-without-lease\""},
      {{{"command", "network"}, {"enabled", 1}}, "\"network-value\""},
      {{{"command", "phase"}, {"phase", "finished"}}, "\"phase\""},
      {{{"command", "phase"}, {"phase", "restoring"}, {"stage", 2}}, "ok"},
      {{{"command", "phase"}, {"phase", "restoring"}, {"stage", 1}, {"units", 99}},
       "\"progress-regressed\""},
  };
  for (const Step& step : before) {
    EXPECT_EQ(detail(step.request), step.expected) << step.request.dump();
  }
  dataFd = accept4(dataListener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(dataFd, 0);

  EXPECT_EQ(detail(grant(0, 60000)), "\"invalid-grant\"");
  // One millisecond over five minutes, the length that the launch tests are granted.
  EXPECT_EQ(detail(grant(5, 300001)), "\"invalid-grant\"");
  EXPECT_EQ(detail(grant(5, 1000)), "\"expired-grant\"");
  Json accepted = grant(5, 60000);
  EXPECT_EQ(detail(accepted), "ok");
  EXPECT_EQ(detail(accepted), "\"invalid-ticket\"") << "a ticket serves once";
  // With sequence 5 in force a grant for 6 is refused, while a further one for 5 is accepted
  // below.
  EXPECT_EQ(detail(grant(6, 60000)), "\"invalid-grant\"");
  std::vector<Json> grants;
  // The tickets are all drawn before any is used, so they pile up in the session.
  for (int i = 0; i < 34; ++i) grants.push_back(grant(5, 60000));
  EXPECT_EQ(detail(grants[0]), "\"invalid-ticket\"") << "the 34th ticket emptied the table";
  EXPECT_EQ(detail(grants[33]), "ok");
  EXPECT_EQ(detail({{"command", "launch"}}), "\"cannot-launch\"");
  // Command names are case-sensitive, and an unknown one leaves the session running: the real
  // "stop" still works.
  EXPECT_EQ(detail({{"command", "Stop"}}), "\"unknown-command\"");
  // The "stopped" event is written before the reply to the command, so ask() returns the event and
  // next() then fetches the reply.
  Json stopped = ask({{"command", "stop"}});
  EXPECT_EQ(stopped["type"], "stopped") << stopped.dump();
  EXPECT_EQ(stopped["reason"], "requested");
  std::optional<Json> reply = next();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["ok"], true) << reply->dump();
}

}  // namespace
}  // namespace cordwell::test
