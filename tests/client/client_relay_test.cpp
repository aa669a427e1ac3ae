// The relay between the host and the root agent, driven over real pipes and sockets.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "client/client_relay.h"
#include "base/local_socket.h"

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
  std::string hostLines;  // records read, not yet taken line by line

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
  // The next line written to the host, or "" when none comes within 10 s. Each record
  // the relay writes must hold whole lines only.
  std::string atHost() {
    size_t newline;
    while ((newline = hostLines.find('\n')) == std::string::npos) {
      std::string record = recordAtHost();
      if (record.empty()) return "";
      EXPECT_EQ(record.back(), '\n') << "a line written in pieces: " << record;
      hostLines += record;
    }
    std::string line = hostLines.substr(0, newline + 1);
    hostLines.erase(0, newline + 1);
    return line;
  }
  std::string recordAtHost() {
    if (!readable(hostOutput)) return "";
    static char buffer[1 << 17];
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

// Each side writes far more than the sockets and pipes between them hold: the root
// agent writes all its lines before it reads one request, and the host writes all its
// requests while it reads its lines. The relay keeps reading both sides, holding
// bounded amounts, so both bursts arrive whole.
TEST(ClientRelay, NeitherSideWaitsForTheOtherUnderBursts) {
  signal(SIGPIPE, SIG_IGN);  // a stuck run ends by failing its writers
  RelayRig rig;
  std::string requests;
  std::string lines;
  for (int i = 0; i < 60000; ++i) {
    requests += R"({"id":")" + std::to_string(i) + R"(","command":"status"})" "\n";
    lines += R"({"id":")" + std::to_string(i) + R"(","ok":true,"result":{}})" "\n";
  }
  auto root = std::async(std::launch::async, [&] {
    if (!writeAll(rig.root, lines.data(), lines.size())) return std::string();
    return rig.atRoot(requests.size());
  });
  auto host = std::async(std::launch::async,
                         [&] { return writeAll(rig.hostInput, requests.data(), requests.size()); });
  std::string atHost;
  while (atHost.size() < lines.size()) {
    std::string record = rig.recordAtHost();
    if (record.empty()) break;
    atHost += record;
  }
  bool flowed = root.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
                host.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!flowed) {
    // Stuck: hang up under both writers so that the test can end.
    shutdown(rig.root, SHUT_RDWR);
    rig.finished();
    close(rig.relayInput);
    rig.relayInput = -1;
  }
  ASSERT_TRUE(flowed);
  EXPECT_TRUE(atHost == lines) << atHost.size() << " of " << lines.size() << " bytes of lines";
  EXPECT_TRUE(root.get() == requests);
  EXPECT_TRUE(host.get());
}

TEST(ClientRelay, OnlyAStoppedEventWithATrueFlagCountsAsTheStopReport) {
  using namespace std::string_literals;
  struct Case {
    std::string line;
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
      // Bytes after a NUL are not part of the JSON text, they make it invalid.
      {"{\"type\":\"stopped\",\"processesStopped\":true}\0garbage\n"s, false},
  };
  for (const Case& c : cases) EXPECT_EQ(reportsProcessesStopped(c.line), c.counts) << c.line;
}

}  // namespace
}  // namespace cordwell
