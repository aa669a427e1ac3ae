// The relay between the host and the root agent, driven over real pipes and sockets.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "client/client_relay.h"
#include "session/local_socket.h"

namespace cordwell {
namespace {

// The host writes into `hostInput`; the root agent's end is `root`; every write the
// relay makes to the host arrives as one record on `hostOutput` (a packet socket), so
// a line written in pieces would show up as several records.
struct RelayRig {
  int hostInput = -1;
  int relayInput = -1;
  int root = -1;
  int relayControl = -1;
  int hostOutput = -1;
  int relayOutput = -1;
  std::future<bool> result;

  RelayRig() {
    int in[2], control[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out), 0);
    relayInput = in[0];
    hostInput = in[1];
    root = control[0];
    relayControl = control[1];
    hostOutput = out[0];
    relayOutput = out[1];
    result = std::async(std::launch::async,
                        [this] { return relay(relayInput, relayControl, relayOutput); });
  }
  ~RelayRig() {
    closeHost();
    if (result.valid()) result.wait();
    for (int fd : {relayInput, root, relayControl, hostOutput, relayOutput}) close(fd);
  }
  void closeHost() {
    if (hostInput >= 0) close(hostInput);
    hostInput = -1;
  }
  void fromHost(const std::string& bytes) {
    ASSERT_TRUE(writeAll(hostInput, bytes.data(), bytes.size()));
  }
  void fromRoot(const std::string& bytes) {
    ASSERT_TRUE(writeAll(root, bytes.data(), bytes.size()));
  }
  // The next bytes the root agent receives, up to `size` of them.
  std::string atRoot(size_t size) {
    std::string got;
    while (got.size() < size && readable(root)) {
      char buffer[256];
      ssize_t n = read(root, buffer, std::min(sizeof buffer, size - got.size()));
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  // The next record written to the host, or "" when none comes within 10 s.
  std::string atHost() {
    if (!readable(hostOutput)) return "";
    char buffer[4096];
    ssize_t n = read(hostOutput, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  bool finished() { return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
  static bool readable(int fd) {
    struct pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, 10000) == 1;
  }
};

TEST(ClientRelay, HostBytesReachTheRootAgentPieceByPieceWithoutWaitingForTheNewline) {
  RelayRig rig;
  for (std::string piece : {"{\"id\":\"7\",", "\"command\":", "\"status\"}\n"}) {
    rig.fromHost(piece);
    EXPECT_EQ(rig.atRoot(piece.size()), piece);
  }
}

TEST(ClientRelay, RootLinesReachTheHostOnlyWholeAndInOrder) {
  RelayRig rig;
  rig.fromRoot("{\"type\":\"ready\",");
  rig.fromRoot("\"protocol\":2}\n{\"id\":\"1\",\"ok\":true}\n{\"id\":\"2\"");
  EXPECT_EQ(rig.atHost(), "{\"type\":\"ready\",\"protocol\":2}\n");
  EXPECT_EQ(rig.atHost(), "{\"id\":\"1\",\"ok\":true}\n");
  rig.fromRoot(",\"ok\":false}\nnot json at all\n");
  EXPECT_EQ(rig.atHost(), "{\"id\":\"2\",\"ok\":false}\n");
  EXPECT_EQ(rig.atHost(), "not json at all\n");
  rig.closeHost();
  ASSERT_TRUE(rig.finished());
  EXPECT_FALSE(rig.result.get());
}

TEST(ClientRelay, EndsWhenTheRootAgentClosesAndTellsWhetherItReportedTheStop) {
  RelayRig rig;
  rig.fromRoot("{\"type\":\"stopped\",\"reason\":\"lease-expired\",\"processesStopped\":true}\n");
  EXPECT_NE(rig.atHost(), "");
  shutdown(rig.root, SHUT_WR);
  ASSERT_TRUE(rig.finished());
  EXPECT_TRUE(rig.result.get());
}

TEST(ClientRelay, EndsWhenTheHostGoesAwayEvenWithAnUnfinishedLine) {
  RelayRig rig;
  rig.fromRoot("{\"type\":\"stopped\",\"processesStopped\":tr");
  rig.fromHost("{\"id\":\"1\"}\n");
  EXPECT_EQ(rig.atRoot(11), "{\"id\":\"1\"}\n");
  rig.closeHost();
  ASSERT_TRUE(rig.finished());
  EXPECT_FALSE(rig.result.get());
}

TEST(ClientRelay, OnlyAStoppedEventWithATrueFlagCountsAsTheStopReport) {
  struct Case {
    const char* line;
    bool counts;
  };
  const Case cases[] = {
      {"{\"type\":\"stopped\",\"reason\":\"requested\",\"processesStopped\":true}\n", true},
      {"{\"processesStopped\":true,\"type\":\"stopped\"}\n", true},
      {"{\"type\":\"stopped\",\"processesStopped\":false}\n", false},
      {"{\"type\":\"stopped\",\"processesStopped\":1}\n", false},
      {"{\"type\":\"stopped\",\"processesStopped\":\"true\"}\n", false},
      {"{\"type\":\"stopped\"}\n", false},
      {"{\"type\":\"ready\",\"processesStopped\":true}\n", false},
      {"[{\"type\":\"stopped\",\"processesStopped\":true}]\n", false},
      {"{\"type\":\"stopped\",\"processesStopped\":true\n", false},
      {"stopped\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(reportsProcessesStopped(c.line), c.counts) << c.line;
}

}  // namespace
}  // namespace cordwell
