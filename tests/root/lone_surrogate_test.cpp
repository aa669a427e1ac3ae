// Lone UTF-16 surrogate escapes in requests, as JavaScript's JSON.stringify writes them:
// a text that holds one is no UTF-8 text, and only a command that reads it fails.
#include <string>

#include <gtest/gtest.h>

#include "root/command_fixture.h"
#include "root/replies.h"
#include "root/session_fixture.h"

namespace cordwell::test {
namespace {

using Json = nlohmann::json;

// Spelt out rather than built by failureReply, so that the detail rule itself is held to it.
Json utf8Failure(const std::string& id) {
  return {{"id", id}, {"ok", false}, {"code", "MAC_GUARD_REJECTED"}, {"detail", "utf8"}};
}

TEST_F(RootSessionTest, LoneSurrogateFailsOnlyTheCommandThatReadsIt) {
  start();
  struct Case {
    std::string line;
    Json reply;
  } cases[] = {
      // Keys that no command reads do not matter, wherever the surrogate is.
      {R"({"id":"a","command":"status","x":"\ud800"})", failureReply("a", "not-initialized")},
      {R"({"id":"b","command":"status","\udfff":["\udc00",{"\uDBFF":1}]})", failureReply("b", "not-initialized")},
      // A command name holding one, alone, in the middle, or before another escape.
      {R"({"id":"c","command":"\ud800"})", utf8Failure("c")},
      {R"({"id":"d","command":"sta\uDC00tus"})", utf8Failure("d")},
      {R"({"id":"e","command":"\ud800\u0041"})", utf8Failure("e")},
      // A surrogate pair is one character, as always.
      {R"({"id":"f","command":"status","x":"\ud83d\ude00"})", failureReply("f", "not-initialized")},
  };
  for (const Case& c : cases) {
    write(c.line + "\n");
    EXPECT_EQ(nextLine(), c.reply) << c.line;
  }
  ASSERT_TRUE(answersTwoRequests());
}

TEST_F(RootSessionTest, LoneSurrogateInTheIdEndsTheSession) {
  // The reply could not carry that id back.
  start();
  write(R"({"id":"x\ud800","command":"status"})" "\n");
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_EQ(runError, "request-id");
}

TEST_F(SessionCommandTest, InitWithALoneSurrogateInAnyTextFailsUtf8) {
  start();
  for (const char* key : {"executable", "dataPipeName", "dataPipeToken"}) {
    for (const char* text : {R"("/bin/\ud800sh")", R"("\ud800")"}) {
      Json request = initRequest();
      request["id"] = "i";
      request[key] = "@";
      std::string line = request.dump();
      line.replace(line.find(R"("@")"), 3, text);
      write(line + "\n");
      EXPECT_EQ(nextLine(), utf8Failure("i")) << line;
    }
  }
  init();  // the session goes on and takes a proper "init"
}

}  // namespace
}  // namespace cordwell::test
