/*
 * Checks the helpers that carry strings and results across the JSON boundary: taking a string out
 * of a value, writing a result object, and building the failure object. Refusals are compared by
 * their code, and the process exit is observed in a death test.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/result_line.h"
#include "support/failure_code.h"
#include "support/temp_dir.h"

namespace cordwell {
namespace {

std::string failureOf(const nlohmann::json& value) {
  return test::failureCode([&] { utf8(value); });
}

TEST(Utf8, ReturnsTheBytesOfAWellFormedString) {
  EXPECT_EQ(utf8(nlohmann::json("")), "");
  EXPECT_EQ(utf8(nlohmann::json("/tmp/caf\xC3\xA9 \xF0\x9F\x98\x80")),
            "/tmp/caf\xC3\xA9 \xF0\x9F\x98\x80");
}

// "string" stands for a wrong type and also for a zero character inside a real string; "utf8" is
// left for strings whose bytes are malformed.
TEST(Utf8, RefusesWhatIsNotAStringOrNotUtf8) {
  using namespace std::string_literals;
  struct Case {
    nlohmann::json value;
    const char* code;
  };
  const Case cases[] = {
      {nlohmann::json(12), "string"},
      {nlohmann::json(nullptr), "string"},
      {nlohmann::json(true), "string"},
      {nlohmann::json::array({"a"}), "string"},
      {nlohmann::json::object(), "string"},
      {nlohmann::json("a\0b"s), "string"},  // never a truncated "a"
      {nlohmann::json("\0"s), "string"},
      {nlohmann::json("\xFF"), "utf8"},
      {nlohmann::json("\xED\xA0\x80"), "utf8"},  // a lone surrogate
      {nlohmann::json("\xC0\xAF"), "utf8"},      // an overlong "/"
      {nlohmann::json("abc\xE2\x82"), "utf8"},   // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(failureOf(c.value), c.code) << c.value.dump(-1, ' ', true);
}

TEST(EmitDeathTest, EndsWithStatusTwoWhenTheObjectCannotBeSerialised) {
  test::TempDir scratch;
  std::string out = scratch / "out";
  // The block runs in a child process, so descriptor 1 is redirected only there, and the file
  // remains for the parent to show that not even part of a line was written.
  EXPECT_EXIT(
      {
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 1);
        emit(nlohmann::json{{"path", "\xFF"}});
      },
      testing::ExitedWithCode(2), "");
  EXPECT_EQ(test::readFile(out), "");
}

TEST(FailureLine, HasExactlyCodeAndOk) {
  // nlohmann's default object sorts its keys, hence "code" before "ok".
  EXPECT_EQ(failureLine("UPDATE_SWAP_FAILED").dump(), R"({"code":"UPDATE_SWAP_FAILED","ok":false})");
}

}  // namespace
}  // namespace cordwell
