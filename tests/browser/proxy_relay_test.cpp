/*
 * Sends real loopback connections through the session's listener and checks when the gate lets
 * them pass. Each test is the client and also supplies the upstream: a SOCKS proxy with an HTTP
 * server behind it, a bare listener, an endless sender, or a port nobody serves. Relay threads run
 * beside the test, so counts that are still changing are polled. The gate is moved by commands, by
 * the frozen clock, or by a session field set under its lock.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "browser/proxy_fixture.h"
#include "browser/proxy_upstreams.h"
#include "base/local_socket.h"

namespace cordwell::test {
namespace {

std::string page(size_t size) {
  std::string body(size, '\0');
  uint32_t state = 12345;
  for (char& c : body) {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly (the lowest merely alternates), so the top
    // byte is used. The fixed seed gives the same page on each run.
    c = static_cast<char>(state >> 24);
  }
  return body;
}

TEST_F(ProxyRelayTest, FetchesAPageThroughARealSocksProxy) {
  SocksProxy proxy;
  ASSERT_TRUE(proxy.running()) << "microsocks did not start";
  // 3145745 bytes: 48 blocks of 64 KiB and 17 bytes over, so the end falls on an odd remainder.
  std::string body = page(3 * 1024 * 1024 + 17);
  HttpServer server(body);
  openListener(proxy.port);
  for (int round = 0; round < 2; ++round) {
    int browser = connectLoopback(listenerPort);
    ASSERT_GE(browser, 0);
    ASSERT_TRUE(socksConnect(browser, server.listener.port));
    EXPECT_EQ(sockets(), 2u) << "two descriptors per open connection";
    std::string response;
    ASSERT_TRUE(httpGet(browser, response));
    close(browser);
    size_t headerEnd = response.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_TRUE(response.substr(headerEnd + 4) == body) << "the page changed on its way";
    EXPECT_TRUE(socketsBecome(0));
  }
}

TEST_F(ProxyRelayTest, ConnectionsAfterTheGateClosesNeverReachUpstream) {
  LoopbackListener upstream;
  openListener(upstream.port);
  // Before any "network" command the lease alone opens the gate.
  int admitted = connectLoopback(listenerPort);
  int reached = upstream.acceptWithin(20000);
  ASSERT_GE(reached, 0);
  ASSERT_TRUE(socketsBecome(2));
  close(admitted);
  EXPECT_TRUE(endsWithin(reached, 20000)) << "the browser's close ends the upstream side";
  close(reached);
  ASSERT_TRUE(socketsBecome(0));

  EXPECT_EQ(command({{"command", "network"}, {"enabled", false}})["networkEnabled"], false);
  int refused = connectLoopback(listenerPort);
  // The kernel completes the handshake from the listen queue, so a closed gate shows as an end of
  // stream, not as a failed connect.
  ASSERT_GE(refused, 0) << "the listener still accepts";
  EXPECT_TRUE(endsWithin(refused, 20000)) << "closed at once";
  close(refused);
  EXPECT_FALSE(upstream.pending()) << "upstream saw a connection attempt";
  EXPECT_EQ(sockets(), 0u);
}

TEST_F(ProxyRelayTest, RevokingCutsARunningDownloadAtOnce) {
  LoopbackListener upstream;
  openListener(upstream.port);
  int browser = connectLoopback(listenerPort);
  ASSERT_GE(browser, 0);
  {
    // The source outlives the checks in this block, so the stream's end must come from the cut,
    // not from a sender that went away.
    EndlessSource source(upstream);
    char buffer[65536];
    size_t received = 0;
    while (received < 4 * 1024 * 1024) {
      ssize_t n = read(browser, buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      received += static_cast<size_t>(n);
    }
    EXPECT_EQ(sockets(), 2u);
    command({{"command", "network"}, {"enabled", false}});
    EXPECT_TRUE(endsWithin(browser, 20000));
    EXPECT_TRUE(socketsBecome(0)) << "the cut connection's descriptors stay listed";
  }
  close(browser);
}

TEST_F(ProxyRelayTest, AnUpstreamWithoutListenerClosesEachConnection) {
  int silentPort;
  {
    LoopbackListener gone;
    silentPort = gone.port;
  }
  openListener(silentPort);
  for (int i = 0; i < 3; ++i) {
    int browser = connectLoopback(listenerPort);
    ASSERT_GE(browser, 0);
    EXPECT_TRUE(endsWithin(browser, 20000)) << "connection " << i;
    close(browser);
  }
  EXPECT_TRUE(socketsBecome(0));
}

TEST_F(ProxyRelayTest, AHalfCloseEndsBothSides) {
  LoopbackListener upstream;
  openListener(upstream.port);
  int browser = connectLoopback(listenerPort);
  int reached = upstream.acceptWithin(20000);
  ASSERT_GE(reached, 0);
  ASSERT_TRUE(writeAll(browser, "ping", 4));
  char got[4];
  ASSERT_EQ(read(reached, got, 4), 4);
  // The browser can still read after this, so its end of stream below shows that the relay drops
  // the whole connection rather than passing on a half-close.
  ASSERT_EQ(shutdown(browser, SHUT_WR), 0);
  EXPECT_TRUE(endsWithin(reached, 20000)) << "upstream still open";
  EXPECT_TRUE(endsWithin(browser, 20000)) << "browser side still open";
  EXPECT_TRUE(socketsBecome(0));
  close(browser);
  close(reached);
}

TEST_F(ProxyRelayTest, ALapsedLeaseStopsAdmissionAndCutsRelayedConnections) {
  LoopbackListener upstream;
  openListener(upstream.port);
  int browser = connectLoopback(listenerPort);
  int reached = upstream.acceptWithin(20000);
  ASSERT_GE(reached, 0);
  ASSERT_TRUE(socketsBecome(2));
  // The lease runs to 1000000 + 100000 = 1100000 and the clock now stands at exactly that value,
  // which already counts as lapsed.
  advanceClock(100000);  // the deadline is reached
  EXPECT_TRUE(endsWithin(browser, 20000)) << "checked on every turn";
  EXPECT_TRUE(endsWithin(reached, 20000));
  close(browser);
  close(reached);
  int late = connectLoopback(listenerPort);
  ASSERT_GE(late, 0);
  EXPECT_TRUE(endsWithin(late, 20000));
  close(late);
  EXPECT_FALSE(upstream.pending());
  EXPECT_TRUE(socketsBecome(0));
}

TEST_F(ProxyRelayTest, LostOwnershipClosesTheGate) {
  LoopbackListener upstream;
  openListener(upstream.port);
  {
    // The lease stays live, which leaves this flag as the sole reason for the refusal.
    std::lock_guard<std::mutex> lock(session->stateMutex);
    session->ownershipConfirmed = false;
  }
  int browser = connectLoopback(listenerPort);
  ASSERT_GE(browser, 0);
  EXPECT_TRUE(endsWithin(browser, 20000));
  close(browser);
  EXPECT_FALSE(upstream.pending());
  // No network command was sent, so the reported value follows the gate and not just that switch.
  EXPECT_FALSE(command({{"command", "status"}})["networkEnabled"]);
}

}  // namespace
}  // namespace cordwell::test
