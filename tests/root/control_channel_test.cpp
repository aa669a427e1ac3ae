#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "root/replies.h"
#include "root/session_fixture.h"
#include "base/local_socket.h"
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
  ASSERT_TRUE(answersTwoRequests());
}

TEST_F(RootSessionTest, LineOfExactlyTheLimitIsAccepted) {
  start();
  write(requestOfLength("big", 131072) + "\n");
  std::optional<Json> reply = nextLine();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, failureReply("big", "not-initialized"));
  ASSERT_TRUE(answersTwoRequests());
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
  ASSERT_TRUE(stoppedWith("native-protocol-failure"));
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
        ProtocolFailure{"MissingId", R"({"command":"status"})" "\n", "request-id"},
        // What follows a NUL is part of the line too, and no JSON text holds a NUL.
        ProtocolFailure{"BytesAfterNul", std::string(R"({"id":"a","command":"status"})") + '\0' + "garbage\n",
                        "control-json"}),
    [](const ::testing::TestParamInfo<ProtocolFailure>& info) { return std::string(info.param.name); });

TEST_F(RootSessionTest, StopRequestReportsBeforeItsReplyAndEndsReading) {
  start();
  write(R"({"id":"s","command":"stop"})" "\n" R"({"id":"late","command":"status"})" "\n");
  ASSERT_TRUE(stoppedWith("requested"));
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

// A client session that stops reading its replies holds back the reading of requests,
// never the loop's turns: the heartbeat and the checks go on, and once it reads again
// every reply comes, in order, before the stop that the checks made.
TEST_F(RootSessionTest, UnreadRepliesHoldBackRequestsButNotTheTurns) {
  start();
  constexpr int kRequests = 30000;
  std::string burst;
  for (int i = 1; i <= kRequests; ++i) {
    burst += Json{{"id", std::to_string(i)}, {"command", "status"}}.dump() + "\n";
  }
  // Far more replies than the socket holds; the writer is held up once they wait.
  std::thread writer([this, &burst] { writeAll(peerFd, burst.data(), burst.size()); });
  struct Joined {
    std::thread& thread;
    int fd;
    ~Joined() {
      shutdown(fd, SHUT_WR);  // what the session never reads fails the writer
      thread.join();
    }
  } joined{writer, peerFd};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int round = 0; round < 3; ++round) {
    // Every turn before a launch refreshes the root heartbeat.
    record->rootBeatMs = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (record->rootBeatMs.load() != nowMs() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(record->rootBeatMs.load(), nowMs()) << "no turn in round " << round;
  }
  // A check of the turns still acts while the replies wait: the watch agent's heartbeat.
  advanceClock(2001);
  int answered = 0;
  for (;;) {
    std::optional<Json> line = nextLine();
    ASSERT_TRUE(line.has_value()) << "after " << answered << " replies";
    if (line->contains("type")) {
      EXPECT_EQ((*line)["type"], "stopped");
      EXPECT_EQ((*line)["reason"], "watchdog-lost");
      break;
    }
    ASSERT_EQ((*line)["id"], std::to_string(answered + 1));
    ++answered;
  }
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, kRequests) << "the requests were not held back";
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_EQ(record->stopReported.load(), 1u);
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
      {"utf8", "utf8"},  // the one code with a digit
      {"utf8-x", nullptr},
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
