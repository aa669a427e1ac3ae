#pragma once
// Which destinations the browser may reach through the relay: allow and deny lists of
// host patterns, address ranges and the named class "private", each with an optional
// port. Deny wins; a destination that a non-empty allow list does not match is refused.
//
// A pattern is one of (each optionally followed by ":port"):
//   "example.com"        exactly that name
//   "*.example.com"      any name below example.com (not example.com itself)
//   "10.0.0.0/8"         an IPv4 range; a bare address is a /32
//   "2001:db8::/32"      an IPv6 range; a bare address is a /128; with a port it is
//                        written in brackets, "[2001:db8::/32]:443"
//   "private"            loopback, the private, "this network" and link-local IPv4
//                        ranges (the metadata address 169.254.169.254 among them), IPv6
//                        loopback, link-local and unique-local, and the names localhost
//                        and *.localhost (the class name is read in any case)
// Names are compared in lower case, with one trailing dot ignored. Only ASCII names are
// accepted: an internationalised name is written in its A-label form ("xn--...").
//
// Matching never walks the lists: names are looked up in hash sets, once for the whole
// name and once per parent suffix; ranges are grouped by prefix length and looked up
// once per length in use.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace cordwell {

// A rule as given, for reports, and the port it is limited to (0: every port).
struct PortedRule {
  uint16_t port = 0;
  uint32_t rule = 0;  // index into RuleSet::texts
};

struct RuleSet {
  std::vector<std::string> texts;
  std::unordered_map<std::string, std::vector<PortedRule>> exactNames;
  std::unordered_map<std::string, std::vector<PortedRule>> nameSuffixes;
  // Keyed by the address with the bits past the prefix cleared; one map per length.
  std::array<std::unordered_map<uint32_t, std::vector<PortedRule>>, 33> ipv4;
  std::array<std::unordered_map<std::string, std::vector<PortedRule>>, 129> ipv6;
  std::vector<int> ipv4Lengths;  // the lengths in use, each once
  std::vector<int> ipv6Lengths;
  bool empty() const { return texts.empty(); }
};

struct DestinationPolicy {
  RuleSet allow;
  RuleSet deny;
  size_t rules() const { return allow.texts.size() + deny.texts.size(); }
};

// A destination as the browser names it. A name that is an address literal ("127.1",
// "::1", "[::1]", "fe80::1%lo", in any form the upstream's resolver reads as one) is
// matched as that address.
struct Destination {
  enum class Kind { name, ipv4, ipv6 } kind = Kind::name;
  std::string name;  // lower case, without a trailing dot, for Kind::name
  uint32_t ipv4 = 0;  // host order
  std::array<uint8_t, 16> ipv6{};
  uint16_t port = 0;
};

struct Verdict {
  bool allowed = true;
  std::string list;  // "deny" or "allow" when refused
  std::string rule;  // the deny rule that matched; empty when the allow list did not match
};

// The policy in `value` (an object with optional "allow" and "deny" arrays of strings).
// Fails "network-policy" when the shape is wrong, "network-rule" for a pattern it cannot
// read, "network-policy-size" past the limits.
DestinationPolicy parseDestinationPolicy(const nlohmann::json& value);

// The destination named by a SOCKS5 request's host text, or nothing when the text is
// not a host name a resolver would accept (then it is refused under any policy).
std::optional<Destination> destinationFromName(std::string_view host, uint16_t port);
Destination destinationFromIpv4(uint32_t address, uint16_t port);
Destination destinationFromIpv6(const std::array<uint8_t, 16>& address, uint16_t port);

Verdict judge(const DestinationPolicy& policy, const Destination& destination);

// The destination as text, for reports.
std::string destinationHost(const Destination& destination);

}  // namespace cordwell
