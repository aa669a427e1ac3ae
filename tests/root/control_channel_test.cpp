#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "root/replies.h"
#include "root/session_fixture.h"
#include "support/failure_code.h"

namespace cordwell::test {
namespace {

using Json = nlohmann::json;

// A request line of exactly `length` bytes before its newline.
std::string requestOfLength(const std::string& id, size_t length) {
  std::string line = Json{{"id", id}, {"command", "status"}, {"pad", ""}}.dump();
  line.insert(line.size() - 2, length - line.size(), 'x');
  return line;
}

TEST_F(RootSessionTest, ReadyMessageComesFirst) {
  runner = std::thread([this] { session->run(); });
  std::optional<Json> ready = nextLine();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, (Json{{"type", "ready"},
                          {"protocol", 2},
                          {"nativePid", getpid()},
                          {"watchPid", 4242},
                          {"ownership", "darwin-coalition-v1"}}));
}

TEST_F(RootSessionTest, RequestsAreAnsweredInOrderWhateverTheReads) {
  start();
  // Two requests in one read.
  write(R"({"id":"1","command":"status"})" "\n" R"({"id":"2","command":"launch"})" "\n");
  for (const char* id : {"1", "2"}) {
    std::optional<Json> reply = nextLine();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, failureReply(id, "not-initialized"));
  }
  // One request split across reads: nothing until its newline arrives.
  write(R"({"id":"3","comm)");
  EXPECT_TRUE(quietFor(200));
  write(R"(and":"init"})" "\n");
  std::optional<Json> reply = nextLine();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["id"], "3");
}

TEST_F(RootSessionTest, RequestWithoutCommandIsRejectedWithDetailString) {
  start();
  write(R"({"id":"a"})" "\n" R"({"id":"b","command":7})" "\n");
  EXPECT_EQ(nextLine(), (Json{{"id", "a"}, {"ok", false}, {"code", "MAC_GUARD_REJECTED"}, {"detail", "string"}}));
  EXPECT_EQ(nextLine(), failureReply("b", "string"));
  expectAlive();
}

TEST_F(RootSessionTest, LineOfExactlyTheLimitIsAccepted) {
  start();
  write(requestOfLength("big", 131072) + "\n");
  std::optional<Json> reply = nextLine();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, failureReply("big", "not-initialized"));
  expectAlive();
}

// Each of these ends run() with a protocol failure; the start-up then stops the
// session with "native-protocol-failure".
struct ProtocolFailure {
  const char* name;
  std::string bytes;
  const char* error;
};

void PrintTo(const ProtocolFailure& failure, std::ostream* out) { *out << failure.name; }

class ProtocolFailureTest : public RootSessionTest,
                            public ::testing::WithParamInterface<ProtocolFailure> {};

TEST_P(ProtocolFailureTest, EndsTheSession) {
  start();
  // A valid request before the bad line is still answered.
  write(R"({"id":"before","command":"status"})" "\n" + GetParam().bytes);
  EXPECT_EQ(nextLine(), failureReply("before", "not-initialized"));
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_EQ(runError, GetParam().error);
  EXPECT_EQ(record->rootStopped.load(), 0u);
  session->stop("native-protocol-failure");
  expectStopped("native-protocol-failure");
  EXPECT_EQ(record->stopReported.load(), 1u);
  EXPECT_EQ(record->rootStopped.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ProtocolFailureTest,
    ::testing::Values(
        ProtocolFailure{"OneByteTooLong", requestOfLength("big", 131073) + "\n", "control-length"},
        ProtocolFailure{"TooLongWithoutNewline", std::string(131073, ' '), "control-length"},
        ProtocolFailure{"EmptyLine", "\n", "control-json"},
        ProtocolFailure{"NotJson", "{\"id\":\"x\"\n", "control-json"},
        ProtocolFailure{"Array", R"(["id","x"])" "\n", "control-json"},
        ProtocolFailure{"Scalar", "\"x\"\n", "control-json"},
        // Deep nesting must be refused, not crash the parser or the destructor.
        ProtocolFailure{"DeeplyNested", std::string(65536, '[') + std::string(65536, ']') + "\n",
                        "control-json"},
        ProtocolFailure{"NumericId", R"({"id":7,"command":"status"})" "\n", "request-id"},
        ProtocolFailure{"MissingId", R"({"command":"status"})" "\n", "request-id"}),
    [](const ::testing::TestParamInfo<ProtocolFailure>& info) { return std::string(info.param.name); });

TEST_F(RootSessionTest, StopRequestReportsBeforeItsReplyAndEndsReading) {
  start();
  write(R"({"id":"s","command":"stop"})" "\n" R"({"id":"late","command":"status"})" "\n");
  expectStopped("requested");
  EXPECT_EQ(nextLine(), successReply("s", Json::object()));
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_EQ(runError, "");
  EXPECT_TRUE(quietFor(100)) << "the request after stop was answered";
  EXPECT_EQ(record->stopReported.load(), 1u);
  EXPECT_EQ(record->rootStopped.load(), 1u);
  // A second stop sends nothing.
  session->stop("requested");
  EXPECT_TRUE(quietFor(100));
}

TEST(FailureDetail, OnlyProtocolCodesAreReported) {
  std::string longest(80, 'a');
  struct Case {
    std::string text;
    Json detail;
  } cases[] = {
      {"not-initialized", "not-initialized"},
      {"progress-regressed", "progress-regressed"},
      {longest, longest},
      {longest + "a", nullptr},
      {"", nullptr},
      {"thread constructor failed: Resource temporarily unavailable", nullptr},
      {"Capital", nullptr},
      {"digit1", nullptr},
      {"under_score", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(failureDetail(c.text), c.detail) << c.text;
}

// Lines long enough to need several writes each, from several threads at once.
TEST_F(RootSessionTest, LinesFromSeveralThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 10;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      std::string payload(300000, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i) session->send(Json{{"writer", t}, {"payload", payload}});
    });
  }
  int seen[kThreads] = {};
  for (int i = 0; i < kThreads * kLinesEach; ++i) {
    std::optional<Json> line = nextLine();
    ASSERT_TRUE(line.has_value()) << "line " << i;
    int writer = (*line)["writer"];
    ASSERT_GE(writer, 0);
    ASSERT_LT(writer, kThreads);
    EXPECT_EQ((*line)["payload"], std::string(300000, static_cast<char>('a' + writer)));
    ++seen[writer];
  }
  for (std::thread& writer : writers) writer.join();
  for (int count : seen) EXPECT_EQ(count, kLinesEach);
}

TEST_F(RootSessionTest, SendToAVanishedPeerFailsWithControlWrite) {
  close(peerFd);
  peerFd = -1;
  EXPECT_EQ(failureCode([this] { session->send(Json{{"type", "x"}}); }), "control-write");
}

}  // namespace
}  // namespace cordwell::test
