// Who the relay serves and how it holds up: other users' connections, a descriptor
// shortage, the cap on open connections, and both directions busy at once.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/proxy_fixture.h"
#include "browser/proxy_relay.h"
#include "base/local_socket.h"
#include "support/read_exactly.h"
#include "support/temp_dir.h"

namespace cordwell::test {
namespace {

// Sets the soft descriptor limit for one test (only raises it when `atLeast`) and puts
// it back afterwards.
struct DescriptorLimit {
  DescriptorLimit(rlim_t soft, bool atLeast) {
    getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit changed = saved;
    changed.rlim_cur = atLeast && saved.rlim_cur > soft ? saved.rlim_cur : soft;
    if (changed.rlim_max < soft) changed.rlim_max = soft;  // root may raise it
    applied = setrlimit(RLIMIT_NOFILE, &changed) == 0;
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
  struct rlimit saved {};
  bool applied = false;
};

// Waits until this process has `count` descriptors open; false after 20 s.
bool descriptorsBecome(int count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (openDescriptorCount() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// In a child that becomes `uid`: connects to the relay, sends a byte and reports through
// its exit status whether the relay ended the connection within 10 s (0), kept it open
// (1), or the connect failed (2). Only async-signal-safe calls after the fork.
int connectAs(uid_t uid, gid_t gid, int port) {
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(3);
    }
    int fd = connectLoopback(port);
    if (fd < 0) _exit(2);
    char byte = 'x';
    if (write(fd, &byte, 1) != 1) _exit(0);  // already cut
    for (;;) {
      struct pollfd readable = {fd, POLLIN, 0};
      if (poll(&readable, 1, 10000) != 1) _exit(1);
      char buffer[256];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) _exit(0);
    }
  }
  int status = -1;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct OtherUserCase {
  bool browserNetworkIsolated;
  bool served;
};

class ProxyOtherUserTest : public ProxyRelayTest,
                           public ::testing::WithParamInterface<OtherUserCase> {};

TEST_P(ProxyOtherUserTest, AnotherUsersConnectionIsServedOnlyInsideTheBrowsersNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  LoopbackListener upstream;
  session->browserNetworkIsolated = GetParam().browserNetworkIsolated;
  openListener(upstream.port);
  if (GetParam().served) {
    // The byte reaches upstream; upstream then ends the connection.
    std::thread child([&] { EXPECT_EQ(connectAs(nobody->pw_uid, nobody->pw_gid, listenerPort), 0); });
    int reached = upstream.acceptWithin(20000);
    EXPECT_GE(reached, 0) << "the relay refused a connection it should serve";
    char byte = 0;
    if (reached >= 0) {
      EXPECT_TRUE(readExactly(reached, &byte, 1));
      close(reached);
    }
    child.join();
    EXPECT_EQ(byte, 'x');
  } else {
    EXPECT_EQ(connectAs(nobody->pw_uid, nobody->pw_gid, listenerPort), 0)
        << "another user's connection was kept open";
    EXPECT_FALSE(upstream.pending()) << "another user reached the upstream";
    EXPECT_EQ(sockets(), 0u);
  }
  // This user's connection is served either way.
  int browser = connectLoopback(listenerPort);
  ASSERT_GE(browser, 0);
  int reached = upstream.acceptWithin(20000);
  ASSERT_GE(reached, 0) << "the session's own user was refused";
  ASSERT_TRUE(writeAll(browser, "ping", 4));
  char got[4];
  EXPECT_TRUE(readExactly(reached, got, 4));
  close(browser);
  close(reached);
}

INSTANTIATE_TEST_SUITE_P(Namespaces, ProxyOtherUserTest,
                         ::testing::Values(OtherUserCase{false, false}, OtherUserCase{true, true}),
                         [](const ::testing::TestParamInfo<OtherUserCase>& info) {
                           return info.param.browserNetworkIsolated ? "OwnNetworkNamespace"
                                                                    : "SharedNetwork";
                         });

TEST_F(ProxyRelayTest, AcceptingResumesAfterTheDescriptorsRanOut) {
  LoopbackListener upstream;
  openListener(upstream.port);
  {
    // The relay is up and has every descriptor of its own that it keeps.
    int first = connectLoopback(listenerPort);
    int reached = upstream.acceptWithin(20000);
    ASSERT_GE(reached, 0);
    ASSERT_TRUE(socketsBecome(2));
    int relaying = openDescriptorCount();
    close(first);
    close(reached);
    ASSERT_TRUE(socketsBecome(0));
    // The relay unlists a connection before it closes its six descriptors (the test holds
    // the other two):
    // the shortage below is measured only once they are free, or the relay would accept
    // into one of them and then close the connection for want of the others.
    ASSERT_TRUE(descriptorsBecome(relaying - 8));
  }
  int browser = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(browser, 0);
  std::vector<int> fillers;
  fillers.reserve(256);
  {
    int lowestFree = dup(browser);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    DescriptorLimit limit(static_cast<rlim_t>(lowestFree) + 64, false);
    ASSERT_TRUE(limit.applied);
    for (int fd; (fd = dup(browser)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    // The relay's accept now fails with EMFILE, again and again.
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(listenerPort));
    ASSERT_EQ(connect(browser, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(upstream.pending()) << "accepted without a free descriptor";
    struct pollfd ended = {browser, POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, 0), 0) << "the relay ended a connection it only had to wait for";
  }
  // The limit is back first, so that the relay finds every descriptor it needs at once.
  for (int fd : fillers) close(fd);
  int reached = upstream.acceptWithin(20000);
  ASSERT_GE(reached, 0) << "the listener stopped accepting for good";
  EXPECT_TRUE(socketsBecome(2));
  ASSERT_TRUE(writeAll(browser, "ping", 4));
  char got[4];
  EXPECT_TRUE(readExactly(reached, got, 4));
  close(browser);
  close(reached);
}

TEST_F(ProxyRelayTest, ConnectionsPastTheCapAreClosedAtOnce) {
  // Eight descriptors per connection in this process: six of the relay's, two of the test's.
  DescriptorLimit limit(kRelayConnectionLimit * 8 + 512, true);
  ASSERT_TRUE(limit.applied);
  LoopbackListener upstream;
  openListener(upstream.port);
  std::vector<int> browsers, reached;
  for (size_t i = 0; i < kRelayConnectionLimit; ++i) {
    browsers.push_back(connectLoopback(listenerPort));
    ASSERT_GE(browsers.back(), 0);
    reached.push_back(upstream.acceptWithin(20000));
    ASSERT_GE(reached.back(), 0) << "connection " << i << " was not relayed";
  }
  ASSERT_TRUE(socketsBecome(2 * kRelayConnectionLimit));
  int refused = connectLoopback(listenerPort);
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(endsWithin(refused, 20000)) << "a connection past the cap was kept";
  close(refused);
  EXPECT_FALSE(upstream.pending()) << "a connection past the cap reached upstream";
  EXPECT_EQ(sockets(), 2 * kRelayConnectionLimit);
  // One ends, and there is room again.
  close(browsers.back());
  browsers.pop_back();
  EXPECT_TRUE(endsWithin(reached.back(), 20000));
  close(reached.back());
  reached.pop_back();
  ASSERT_TRUE(socketsBecome(2 * kRelayConnectionLimit - 2));
  browsers.push_back(connectLoopback(listenerPort));
  reached.push_back(upstream.acceptWithin(20000));
  EXPECT_GE(reached.back(), 0) << "no room after a connection ended";
  for (int fd : browsers) close(fd);
  for (int fd : reached) close(fd);
}

TEST_F(ProxyRelayTest, BothDirectionsFlowAtOnceUnchanged) {
  LoopbackListener upstream;
  openListener(upstream.port);
  int browser = connectLoopback(listenerPort);
  ASSERT_GE(browser, 0);
  int reached = upstream.acceptWithin(20000);
  ASSERT_GE(reached, 0);
  // Upstream echoes; the browser writes and reads at the same time, so both pipes are
  // busy, fill up and drain in every order.
  std::thread echo([reached] {
    char buffer[70000];
    ssize_t n;
    while ((n = read(reached, buffer, sizeof buffer)) > 0) {
      if (!writeAll(reached, buffer, static_cast<size_t>(n))) break;
    }
    shutdown(reached, SHUT_WR);
  });
  std::string sent(24 * 1024 * 1024 + 3, '\0');
  uint32_t state = 7;
  for (char& c : sent) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  std::thread writer([&] { EXPECT_TRUE(writeAll(browser, sent.data(), sent.size())); });
  std::string echoed(sent.size(), '\0');
  EXPECT_TRUE(readExactly(browser, echoed.data(), echoed.size()));
  writer.join();
  EXPECT_TRUE(echoed == sent) << "bytes changed on their way";
  close(browser);
  echo.join();
  close(reached);
  EXPECT_TRUE(socketsBecome(0));
}

}  // namespace
}  // namespace cordwell::test
