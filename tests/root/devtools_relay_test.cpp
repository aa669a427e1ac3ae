// The DevTools relay on a session object with the fake browser, which echoes what it
// reads on descriptor 3 to descriptor 4: chunks in, replies back in order, output to the
// host's data pipe byte for byte, and "cdp-closed" when either end goes.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <gmock/gmock.h>

#include "base/clock.h"
#include "platform/text/base64.h"
#include "root/devtools_relay.h"
#include "support/failure_code.h"
#include "support/fake_browser_record.h"
#include "support/launch_session.h"

namespace cordwell::test {
namespace {

using DevtoolsRelay = LaunchSessionTest;

std::string randomBytes(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

nlohmann::json cdpWrite(const std::string& bytes, const std::string& id) {
  return {{"id", id}, {"command", "cdp-write"}, {"data", platform::base64Encode(bytes.data(), bytes.size())}};
}

nlohmann::json written(const std::string& id, size_t count) {
  return {{"id", id}, {"ok", true}, {"result", {{"written", count}}}};
}

nlohmann::json unavailable(const std::string& id) {
  return {{"id", id}, {"ok", false}, {"code", "cdp-unavailable"}};
}

TEST_F(DevtoolsRelay, UnavailableBeforeLaunchAndWithoutThePipe) {
  EXPECT_EQ(command(cdpWrite("x", "a")), unavailable("a"));
  ASSERT_EQ(launch(nlohmann::json::array(), false)["ok"], true);
  EXPECT_EQ(command(cdpWrite("x", "b")), unavailable("b"));
}

TEST_F(DevtoolsRelay, ChunksReachTheBrowserInOrderAndComeBackByteForByte) {
  ASSERT_EQ(launch(nlohmann::json::array(), true)["ok"], true);
  // Sizes at the edges: nothing, one byte, the largest chunk.
  std::vector<std::string> chunks{randomBytes(1000, 1), "", randomBytes(1, 2), randomBytes(32768, 3),
                                  randomBytes(5000, 4)};
  // Ids appended to a string: GCC 12 at -O3 wrongly warns (-Wrestrict) when a literal is
  // prepended.
  auto id = [](size_t i) { return std::string("w") + std::to_string(i); };
  for (size_t i = 0; i < chunks.size(); ++i) post(cdpWrite(chunks[i], id(i)));
  for (size_t i = 0; i < chunks.size(); ++i) {
    auto reply = nextLine();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, written(id(i), chunks[i].size()));
  }
  std::string all;
  for (const std::string& chunk : chunks) all += chunk;
  EXPECT_EQ(readData(all.size()), all);
}

TEST_F(DevtoolsRelay, MalformedChunksAreProtocolFaults) {
  ASSERT_EQ(launch(nlohmann::json::array(), true)["ok"], true);
  std::string tooLong(32769, 'x');
  nlohmann::json cases[] = {
      cdpWrite(tooLong, "long"),
      {{"id", "missing"}, {"command", "cdp-write"}},
      {{"id", "number"}, {"command", "cdp-write"}, {"data", 12}},
      {{"id", "breaks"}, {"command", "cdp-write"}, {"data", "eHh4\neHh4"}},
      {{"id", "alphabet"}, {"command", "cdp-write"}, {"data", "e*h4"}},
  };
  for (const nlohmann::json& request : cases) {
    EXPECT_EQ(failureCode([&] { post(request); }), "cdp-chunk") << request["id"];
  }
  EXPECT_TRUE(controlQuietFor(200));
  EXPECT_TRUE(dataQuietFor(0));
}

TEST_F(DevtoolsRelay, ChunkQueuedAfterTheLeaseLapsedIsNotWritten) {
  ASSERT_EQ(launch(nlohmann::json::array(), true)["ok"], true);
  uint64_t lease = shared->leaseUntilMs;
  shared->leaseUntilMs = clockMs(true) - 1;
  EXPECT_EQ(command(cdpWrite("lost", "late")), unavailable("late"));
  shared->leaseUntilMs = lease;
  EXPECT_EQ(command(cdpWrite("kept", "again")), written("again", 4));
  // Only the second chunk ever reached the browser.
  EXPECT_EQ(readData(4), "kept");
  EXPECT_TRUE(dataQuietFor(200));
}

TEST_F(DevtoolsRelay, KilledBrowserGivesOneCdpClosedAndLaterWritesFail) {
  nlohmann::json reply = launch(nlohmann::json::array(), true);
  ASSERT_EQ(reply["ok"], true);
  ASSERT_TRUE(waitForRecord(record()).present);
  int pid = reply["result"]["pid"];
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  auto closed = nextLine();
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, nlohmann::json({{"type", "cdp-closed"}}));
  // The end of its output may be seen a moment before the kernel has released its
  // input; once it is reaped, both are gone.
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  // A write to the dead browser's pipe fails as a broken pipe, answered, not fatal.
  EXPECT_EQ(command(cdpWrite("x", "dead")), unavailable("dead"));
  EXPECT_TRUE(controlQuietFor(300));
}

TEST_F(DevtoolsRelay, HostClosingTheDataPipeGivesCdpClosedWhileTheBrowserRuns) {
  nlohmann::json reply = launch(nlohmann::json::array(), true);
  ASSERT_EQ(reply["ok"], true);
  int pid = reply["result"]["pid"];
  close(dataPeer);
  dataPeer = -1;
  // The browser's next output finds the data pipe gone. The reply and cdp-closed come
  // from two threads, in either order.
  post(cdpWrite("ping", "p"));
  std::vector<nlohmann::json> lines;
  for (int i = 0; i < 2; ++i) {
    auto line = nextLine();
    ASSERT_TRUE(line);
    lines.push_back(*line);
  }
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre(written("p", 4), nlohmann::json({{"type", "cdp-closed"}})));
  char state = processState(pid);
  EXPECT_TRUE(state != 0 && state != 'Z') << state;
}

TEST_F(DevtoolsRelay, BulkOutputArrivesWholeAndAFloodingBrowserStaysKillableWhileTheHostWaits) {
  // Far more than the browser's pipe and the data pipe hold together.
  constexpr size_t kFlood = size_t{64} << 20;
  nlohmann::json reply = launch({"--flood=" + std::to_string(kFlood)}, true);
  ASSERT_EQ(reply["ok"], true);
  int pid = reply["result"]["pid"];
  // The first part, read as a host would; every byte is the flood's.
  std::string first = readData(size_t{8} << 20);
  ASSERT_EQ(first.size(), size_t{8} << 20);
  EXPECT_EQ(first.find_first_not_of('f'), std::string::npos);

  // The host stops reading: both pipes fill and the browser waits in its write. It must
  // wait there as any writer to a full pipe does, so that a kill still ends it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  bool reaped = false;
  for (int turn = 0; turn < 300 && !reaped; ++turn) {
    reaped = waitpid(pid, nullptr, WNOHANG) == pid;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reaped) << "state " << processState(pid);

  // What was already on its way still comes, then the end of the browser's output.
  std::string rest;
  while (true) {
    std::string more = readData(size_t{1} << 20, 500);
    if (more.empty()) break;
    rest += more;
  }
  EXPECT_GT(rest.size(), 0u);
  EXPECT_LT(first.size() + rest.size(), kFlood);
  EXPECT_EQ(rest.find_first_not_of('f'), std::string::npos);
  auto closed = nextLine();
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, nlohmann::json({{"type", "cdp-closed"}}));
}

TEST_F(DevtoolsRelay, ABrowserThatStopsReadingGetsNoMoreThanTheBoundQueued) {
  nlohmann::json reply = launch(nlohmann::json::array(), true);
  ASSERT_EQ(reply["ok"], true);
  ASSERT_TRUE(waitForRecord(record()).present);
  int pid = reply["result"]["pid"];
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  const std::string chunk = randomBytes(kDevtoolsChunkLimit, 7);
  // The bound's worth of full chunks, what the pipe holds, and a few beyond.
  const size_t sent = kDevtoolsQueueLimit / chunk.size() + 8;
  auto id = [](size_t i) { return std::string("q") + std::to_string(i); };
  for (size_t i = 0; i < sent; ++i) post(cdpWrite(chunk, id(i)));

  // The browser reads again; its echo is drained meanwhile, or it would stop once more.
  std::atomic<bool> done{false};
  std::atomic<size_t> echoedSize{0};
  std::string echoed;  // the drain's own until it is joined
  std::thread drain([&] {
    while (!done.load()) {
      echoed += readData(1 << 20, 100);
      echoedSize.store(echoed.size());
    }
  });
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  // Replies in request order: every chunk within the bound written, every one past it
  // refused, and none of those refused ever reaches the browser.
  size_t accepted = 0;
  for (size_t i = 0; i < sent; ++i) {
    auto line = nextLine();
    ASSERT_TRUE(line) << i;
    if (i == accepted && *line == written(id(i), chunk.size())) {
      ++accepted;
      continue;
    }
    EXPECT_EQ(*line, nlohmann::json({{"id", id(i)},
                                     {"ok", false},
                                     {"code", "MAC_GUARD_REJECTED"},
                                     {"detail", "cdp-queue-full"}}));
  }
  EXPECT_GE(accepted * chunk.size(), kDevtoolsQueueLimit - chunk.size());
  // Beyond the bound only what the browser's pipe took at once.
  EXPECT_LE(accepted * chunk.size(), kDevtoolsQueueLimit + 1024 * 1024);
  EXPECT_LT(accepted, sent);
  // The session goes on: the next chunk is written once the queue has drained.
  EXPECT_EQ(command(cdpWrite("after", "later")), written("later", 5));
  const size_t expected = accepted * chunk.size() + 5;
  for (int turn = 0; turn < 200 && echoedSize.load() < expected; ++turn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  done.store(true);
  drain.join();
  ASSERT_EQ(echoed.size(), expected);
  EXPECT_EQ(echoed.substr(echoed.size() - 5), "after");
  EXPECT_EQ(echoed.substr(0, chunk.size()), chunk);
}

}  // namespace
}  // namespace cordwell::test
