// Reading a JSON text that may hold lone surrogate escapes, as JavaScript writes them.
#include "base/json_text.h"

#include <gtest/gtest.h>

#include "base/result_line.h"
#include "base/utf8_text.h"
#include "support/failure_code.h"

namespace cordwell {
namespace {

using Json = nlohmann::json;

TEST(JsonText, LoneSurrogatesAreKeptAsTextThatIsNotUtf8) {
  struct Case {
    const char* text;
    Json expected;
  } cases[] = {
      {R"({"a":"\ud800"})", {{"a", "\xED\xA0\x80"}}},
      {R"({"a":"x\uDBFFy"})", {{"a", "x\xED\xAF\xBFy"}}},
      // A low surrogate first, then a high one: two lone ones, not a pair.
      {R"({"a":"\udc00\ud800"})", {{"a", "\xED\xB0\x80\xED\xA0\x80"}}},
      // A high surrogate followed by an escape that is not a low one, or by an escaped
      // backslash and the letters "u0041".
      {R"({"a":"\ud800\u0041"})", {{"a", "\xED\xA0\x80" "A"}}},
      {R"({"a":"\ud800\\u0041"})", {{"a", "\xED\xA0\x80\\u0041"}}},
      // Every other escape and a true pair read as usual within the same string.
      {R"({"a":"\"\ud800\/\n\t\b\f\r\\\u00e9\u20AC\ud83d\ude00é"})",
       {{"a", "\"\xED\xA0\x80/\n\t\b\f\r\\\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9"}}},
      {R"({"a":"\ud800\u0000"})", {{"a", std::string("\xED\xA0\x80\0", 4)}}},
      // Keys too, each string in its own place whatever the order of keys.
      {R"({"\ud800":1,"\udc00":[2,"\udfff",{"z":"\ud801","b":"plain"}],"a":"\u0041"})",
       {{"\xED\xA0\x80", 1},
        {"\xED\xB0\x80", {2, "\xED\xBF\xBF", {{"z", "\xED\xA0\x81"}, {"b", "plain"}}}},
        {"a", "A"}}},
      {R"(["\ud800",1.5,-2,18446744073709551615,true,null,"\ufffd"])",
       Json::array({"\xED\xA0\x80", 1.5, -2, 18446744073709551615u, true, nullptr, "\xEF\xBF\xBD"})},
  };
  for (const Case& c : cases) {
    Json parsed = parseJsonText(c.text);
    EXPECT_EQ(parsed, c.expected) << c.text;
    // The plain parser refuses each of them.
    EXPECT_TRUE(Json::parse(c.text, nullptr, false).is_discarded()) << c.text;
  }
  Json request = parseJsonText(R"({"id":"a","command":"status","executable":"/bin/\ud800sh"})");
  EXPECT_EQ(test::failureCode([&] { utf8(request["executable"]); }), "utf8");
  EXPECT_EQ(utf8(request["command"]), "status");
}

TEST(JsonText, EverythingElseReadsAsThePlainParserReadsIt) {
  const char* texts[] = {R"({"a":"\ud83d\ude00","b":[1,2.5e3,-0,"\u00e9\\ud800"]})",
                         R"("\uD83D\uDE00")", "[]", "  {}  ", "123456789012345678901234567890"};
  for (const char* text : texts) {
    Json plain = Json::parse(text, nullptr, false);
    ASSERT_FALSE(plain.is_discarded()) << text;
    EXPECT_EQ(parseJsonText(text), plain) << text;
  }
  // What is malformed for another reason stays malformed.
  const char* malformed[] = {R"({"a":"\ud800")", R"({"a":"\ud800\x"})", R"({"a":\ud800})",
                             R"(["\ud800",])", R"(["\ud800"] x)", R"({"a":"\ud800\u12"})",
                             "\"\\ud800", R"({"a":"\ud800)" "\x01" R"("})", ""};
  for (const char* text : malformed) EXPECT_TRUE(parseJsonText(text).is_discarded()) << text;
}

TEST(Utf8Text, ReplacementCharactersStandForEachStrayByte) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"/usr/bin/sleep", "/usr/bin/sleep"},
      {"/a\xFF" "b", "/a\xEF\xBF\xBD" "b"},
      {"\xC3(", "\xEF\xBF\xBD("},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate's three bytes
      {"\xC3\xA9\xE2\x82", "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD"},   // cut short at the end
  };
  for (const Case& c : cases) {
    std::string replaced = withReplacementCharacters(c.text);
    EXPECT_EQ(replaced, c.expected);
    EXPECT_TRUE(isValidUtf8(replaced));
  }
}

}  // namespace
}  // namespace cordwell
