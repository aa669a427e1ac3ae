// The destination policy as a host writes it, and the destinations a browser names.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/destination_policy.h"
#include "browser/socks_request.h"

namespace cordwell::test {
namespace {

using Json = nlohmann::json;

// Turns the parser's outcome into one comparable string, the exception's text being the error
// code. Only std::runtime_error is caught: an exception thrown by the JSON library itself derives
// from std::exception alone, so it would escape and fail the test instead of passing for a code.
std::string failureOf(const Json& value) {
  try {
    parseDestinationPolicy(value);
    return "ok";
  } catch (const std::runtime_error& failure) {
    return failure.what();
  }
}

// "allowed", or "list:rule" for a refusal, of `host`:`port` under `policy`.
std::string verdictOf(const DestinationPolicy& policy, const std::string& host, uint16_t port) {
  // An empty optional means the text can't be a host at all, so the policy is never consulted and
  // the result is the same under any rules.
  std::optional<Destination> destination = destinationFromName(host, port);
  if (!destination) return "not-a-name";
  Verdict verdict = judge(policy, *destination);
  // A destination refused because nothing in the allow list matches has no rule to name, which is
  // why such cases read "allow:" with nothing after the colon.
  return verdict.allowed ? "allowed" : verdict.list + ":" + verdict.rule;
}

// Separates the codes by what is wrong: the shape of the document (not an object, unknown key,
// list that isn't an array of strings), the text of one rule, or the size of the whole.
TEST(DestinationPolicyTest, MalformedPoliciesFailWithTheirCode) {
  struct Case {
    Json policy;
    std::string expected;
  };
  // The JSON library reads a braced list as an object when each element is a pair starting with a
  // string, otherwise as an array; an empty array therefore needs Json::array(). The split literal
  // before "cher.de" ends the hex escape, which would otherwise take the "c" as another digit.
  std::vector<Case> cases = {
      {Json::array(), "network-policy"},
      {{{"allow", "example.com"}}, "network-policy"},
      {{{"allow", {1}}}, "network-policy"},
      {{{"allowed", Json::array()}}, "network-policy"},
      {{{"deny", {""}}}, "network-rule"},
      {{{"deny", {"*"}}}, "network-rule"},
      {{{"deny", {"*."}}}, "network-rule"},
      {{{"deny", {"exa mple.com"}}}, "network-rule"},
      {{{"deny", {"b\xC3\xBC" "cher.de"}}}, "network-rule"},  // to be written as xn--bcher-kva.de
      {{{"deny", {"a..b"}}}, "network-rule"},
      {{{"deny", {std::string(64, 'a') + ".com"}}}, "network-rule"},
      {{{"deny", {"example.com:0"}}}, "network-rule"},
      {{{"deny", {"example.com:65536"}}}, "network-rule"},
      {{{"deny", {"example.com:8o"}}}, "network-rule"},
      {{{"deny", {"10.0.0.0/33"}}}, "network-rule"},
      {{{"deny", {"10.0.0.0/"}}}, "network-rule"},
      {{{"deny", {"fd00::/129"}}}, "network-rule"},
      {{{"deny", {"[fd00::/8"}}}, "network-rule"},
      {{{"deny", {"[example.com]:80"}}}, "network-rule"},
      {{{"deny", {"127.1"}}}, "network-rule"},  // an address is written as one
      {{{"allow", {"example.com", "*.example.com:443", "10.0.0.0/8:22", "[fd00::/8]:80",
                   "::1", "private", "xn--bcher-kva.de"}}},
       "ok"},
      {{{"allow", Json::array()}, {"deny", Json::array()}}, "ok"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(failureOf(test.policy), test.expected) << test.policy.dump();
  }
  Json huge = {{"deny", Json::array()}};
  // The inclusive bound gives 100001 rules, h0.example to h100000.example, each distinct and well
  // formed, so only their quantity is left to refuse.
  for (int i = 0; i <= 100000; ++i) huge["deny"].push_back("h" + std::to_string(i) + ".example");
  EXPECT_EQ(failureOf(huge), "network-policy-size");
}

TEST(DestinationPolicyTest, DenyWinsAndANonEmptyAllowRefusesTheRest) {
  DestinationPolicy policy = parseDestinationPolicy(
      {{"allow", {"Example.COM", "*.example.com", "*.cdn.test:443", "203.0.113.0/24", "2001:db8::/32"}},
       {"deny", {"private", "secret.example.com", "*.internal.example.com", "203.0.113.7",
                 "[2001:db8::dead]:22"}}});
  struct Case {
    std::string host;
    uint16_t port;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"example.com", 443, "allowed"},
      {"EXAMPLE.com.", 80, "allowed"},
      {"www.Example.Com", 80, "allowed"},
      {"a.b.c.example.com", 80, "allowed"},
      {"notexample.com", 80, "allow:"},
      {"example.com.evil", 80, "allow:"},
      {"img.cdn.test", 443, "allowed"},
      {"img.cdn.test", 80, "allow:"},
      {"cdn.test", 443, "allow:"},  // a wildcard is for the names below it
      {"secret.example.com", 443, "deny:secret.example.com"},
      {"SECRET.example.com", 443, "deny:secret.example.com"},
      {"db.internal.example.com", 5432, "deny:*.internal.example.com"},
      {"203.0.113.9", 443, "allowed"},
      {"203.0.113.7", 443, "deny:203.0.113.7"},
      {"198.51.100.1", 443, "allow:"},
      {"[2001:db8::1]", 443, "allowed"},
      {"2001:db8::dead", 443, "allowed"},
      {"2001:db8::dead", 22, "deny:[2001:db8::dead]:22"},
      // Every way of writing a private address is the address.
      {"localhost", 80, "deny:private"},
      {"api.localhost", 80, "deny:private"},
      {"127.0.0.1", 80, "deny:private"},
      {"127.1", 80, "deny:private"},
      {"2130706433", 80, "deny:private"},
      {"0x7f.0.0.1", 80, "deny:private"},
      {"0177.0.0.1", 80, "deny:private"},
      {"127.0.0.1.", 80, "deny:private"},
      {"0.0.0.0", 80, "deny:private"},
      {"10.1.2.3", 80, "deny:private"},
      {"172.31.255.255", 80, "deny:private"},
      {"172.32.0.1", 80, "allow:"},
      {"192.168.0.1", 80, "deny:private"},
      {"169.254.169.254", 80, "deny:private"},
      {"::1", 80, "deny:private"},
      {"[::1]", 80, "deny:private"},
      {"::", 80, "deny:private"},
      {"::ffff:127.0.0.1", 80, "deny:private"},
      {"[::ffff:a9fe:a9fe]", 80, "deny:private"},
      {"fe80::1%lo", 80, "deny:private"},
      {"fd12:3456::1", 80, "deny:private"},
      {"fc00::1", 80, "deny:private"},
      // Not host names at all: refused under any policy.
      {"", 80, "not-a-name"},
      {"exa mple.com", 80, "not-a-name"},
      {std::string("a\0b", 3), 80, "not-a-name"},
      {"[::1", 80, "not-a-name"},
      {"::1::2", 80, "not-a-name"},
      {"b\xC3\xBC" "cher.de", 80, "not-a-name"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(verdictOf(policy, test.host, test.port), test.expected)
        << test.host << ":" << test.port;
  }
  // Addresses sent as addresses are judged as the same text would be.
  Destination mapped = destinationFromIpv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 80);
  EXPECT_EQ(judge(policy, mapped).rule, "private");
  EXPECT_EQ(judge(policy, destinationFromIpv4(0xcb007109, 443)).allowed, true);
}

// Without an allow list, a destination that no deny rule matches is allowed, where the previous
// test's policy would refuse it.
TEST(DestinationPolicyTest, ADenyListAloneLetsTheRestThrough) {
  DestinationPolicy policy = parseDestinationPolicy({{"deny", {"*.ads.test", "192.0.2.0/24:25"}}});
  EXPECT_EQ(verdictOf(policy, "example.org", 443), "allowed");
  EXPECT_EQ(verdictOf(policy, "x.ads.test", 443), "deny:*.ads.test");
  EXPECT_EQ(verdictOf(policy, "192.0.2.1", 25), "deny:192.0.2.0/24:25");
  // A rule with a port covers that port only: the same address is refused on 25 and passes on 587.
  EXPECT_EQ(verdictOf(policy, "192.0.2.1", 587), "allowed");
  // The class is named in any case, and is never a host name.
  DestinationPolicy shouted = parseDestinationPolicy({{"deny", {"PRIVATE:8080"}}});
  EXPECT_EQ(verdictOf(shouted, "10.0.0.1", 8080), "deny:PRIVATE:8080");
  EXPECT_EQ(verdictOf(shouted, "10.0.0.1", 8081), "allowed");
  EXPECT_EQ(verdictOf(shouted, "private", 8080), "allowed");
}

TEST(DestinationPolicyTest, SocksOpeningsAreReadFromAnyPrefix) {
  // Explicit lengths keep the NUL bytes. The greeting offers two methods, 2 and then 0 (no
  // authentication), so the parser has to look past the first.
  std::string greeting("\x05\x02\x02\x00", 4);
  // Version 5, connect, reserved zero, type 3 (a name), length 0x0b = 11, the name, then port
  // 0x01bb = 443, high byte first: 18 bytes in all.
  std::string request = std::string("\x05\x01\x00\x03\x0b", 5) + "example.com" +
                        std::string("\x01\xbb", 2);
  // Starts at zero, so empty input also counts as incomplete, and stops one byte short of the full
  // greeting.
  for (size_t cut = 0; cut < greeting.size(); ++cut) {
    SocksGreeting read;
    EXPECT_EQ(parseSocksGreeting(greeting.substr(0, cut), read), SocksParse::incomplete) << cut;
  }
  SocksGreeting read;
  // Bytes after the greeting are no error; the reported length of 4 tells a caller where they
  // begin.
  ASSERT_EQ(parseSocksGreeting(greeting + "tail", read), SocksParse::complete);
  EXPECT_EQ(read.length, 4u);
  EXPECT_TRUE(read.offersNoAuthentication);
  for (size_t cut = 0; cut < request.size(); ++cut) {
    SocksRequest parsed;
    EXPECT_EQ(parseSocksRequest(request.substr(0, cut), parsed), SocksParse::incomplete) << cut;
  }
  SocksRequest parsed;
  ASSERT_EQ(parseSocksRequest(request, parsed), SocksParse::complete);
  EXPECT_EQ(parsed.host, "example.com");
  EXPECT_EQ(parsed.port, 443);
  EXPECT_EQ(parsed.length, request.size());
  struct Case {
    std::string bytes;
    bool greeting;
  };
  // In order: wrong version, no methods offered, wrong version, nonzero reserved byte, empty name.
  // The requests are all cut short, yet must come back malformed, not incomplete, or a reader
  // would wait for bytes that can't mend them.
  for (const Case& bad : std::vector<Case>{{std::string("\x04\x01\x00", 3), true},
                                           {std::string("\x05\x00", 2), true},
                                           {std::string("\x04\x01\x00\x01", 4), false},
                                           {std::string("\x05\x01\x01\x01", 4), false},
                                           {std::string("\x05\x01\x00\x03\x00", 5), false}}) {
    SocksGreeting g;
    SocksRequest r;
    EXPECT_EQ(bad.greeting ? parseSocksGreeting(bad.bytes, g) : parseSocksRequest(bad.bytes, r),
              SocksParse::malformed);
  }
}

}  // namespace
}  // namespace cordwell::test
