/*
 * Checks how single members of a parsed JSON request are read as a number, a truth value or a
 * text. The tests mostly walk a table of raw JSON, parse each entry and compare what the reader
 * gives for one key, printing the request on a mismatch. A missing member reads as 0 or false but
 * fails as a text, while null, arrays and objects raise ProtocolFault from the number and truth
 * readers.
 */
#include "base/host_values.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "support/failure_code.h"

namespace cordwell {
namespace {

using Json = nlohmann::json;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Fractions are cut toward zero, so -5.9 gives -5. A string may start with blanks and one sign,
// and its digits count up to the first other character: "  -42abc" gives -42, but "- 3" gives 0
// because no digit follows the sign. Values out of range stop at the limits, so 2^64 - 1 reads as
// kMax and not as -1.
TEST(HostValues, NumbersReadTheWayTheHostSendsThem) {
  struct Case {
    const char* request;
    int64_t expected;
  } cases[] = {
      {R"({"n": 5})", 5},
      {R"({"n": 5.9})", 5},
      {R"({"n": -5.9})", -5},
      {R"({})", 0},
      {R"({"n": "  -42abc"})", -42},
      {R"({"n": "\t+7"})", 7},
      {R"({"n": "abc"})", 0},
      {R"({"n": ""})", 0},
      {R"({"n": "- 3"})", 0},
      {R"({"n": true})", 1},
      {R"({"n": false})", 0},
      {R"({"n": 1e300})", kMax},
      {R"({"n": -1e300})", kMin},
      {R"({"n": 18446744073709551615})", kMax},
      {R"({"n": "99999999999999999999"})", kMax},
      {R"({"n": "-99999999999999999999"})", kMin},
      {R"({"n": "-9223372036854775808"})", kMin},
      {R"({"n": "9223372036854775807"})", kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostInt64(Json::parse(c.request), "n"), c.expected) << c.request;
  }
}

TEST(HostValues, NarrowNumbersSaturateInsteadOfWrapping) {
  // 2^32 + 1 must not read as port 1.
  EXPECT_EQ(hostInt32(Json::parse(R"({"n": 4294967297})"), "n"), std::numeric_limits<int32_t>::max());
  // Text is clamped as well: keeping only the low 32 bits of -4294967297 would give -1.
  EXPECT_EQ(hostInt32(Json::parse(R"({"n": "-4294967297"})"), "n"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(hostInt32(Json::parse(R"({"n": 65535.7})"), "n"), 65535);
}

// 0.5 is true although hostInt64 would cut it to 0, so the truth of a number cannot be taken from
// its integer reading.
TEST(HostValues, TruthValues) {
  struct Case {
    const char* request;
    bool expected;
  } cases[] = {
      {R"({})", false},       {R"({"b": true})", true},      {R"({"b": false})", false},
      {R"({"b": 0})", false}, {R"({"b": 0.5})", true},       {R"({"b": -2})", true},
      {R"({"b": "yes"})", true}, {R"({"b": "True"})", true}, {R"({"b": "  +0001"})", true},
      {R"({"b": "-9"})", true},  {R"({"b": "0"})", false},   {R"({"b": "000"})", false},
      {R"({"b": "no"})", false}, {R"({"b": ""})", false},    {R"({"b": "false"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostTruth(Json::parse(c.request), "b"), c.expected) << c.request;
  }
}

// These are protocol faults, not command failures: they must not be catchable as a
// standard exception, or the session would answer them instead of ending.
TEST(HostValues, NullArrayAndObjectHaveNoValue) {
  for (const char* request : {R"({"v": null})", R"({"v": [1]})", R"({"v": {}})"}) {
    Json parsed = Json::parse(request);
    EXPECT_THROW(hostInt64(parsed, "v"), ProtocolFault) << request;
    EXPECT_THROW(hostInt32(parsed, "v"), ProtocolFault) << request;
    EXPECT_THROW(hostTruth(parsed, "v"), ProtocolFault) << request;
    // The standard handler stands first, so a ProtocolFault derived from std::exception would land
    // there and set the flag.
    bool caughtAsStandard = false;
    try {
      hostInt64(parsed, "v");
    } catch (const std::exception&) {
      caughtAsStandard = true;
    } catch (const ProtocolFault&) {
    }
    EXPECT_FALSE(caughtAsStandard) << request;
  }
}

TEST(HostValues, TextsAreStringsWithoutZeroCharacters) {
  EXPECT_EQ(hostText(Json::parse(R"({"t": "/usr/bin/x"})"), "t"), "/usr/bin/x");
  struct Case {
    Json request;
    const char* code;
  } cases[] = {
      {Json::parse(R"({})"), "string"},
      {Json::parse(R"({"t": 5})"), "string"},
      {Json::parse(R"({"t": null})"), "string"},
      {Json{{"t", std::string("a\0b", 3)}}, "string"},
      {Json{{"t", std::string("\xff")}}, "utf8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::failureCode([&] { hostText(c.request, "t"); }), c.code) << c.request.dump();
  }
}

}  // namespace
}  // namespace cordwell
