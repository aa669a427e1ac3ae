/*
 * Turns a JSON object of allow and deny patterns into two lookup tables and decides whether a
 * destination may be reached. Parsing files each pattern under a normalised key: a lower-case
 * name, or an address with the bits past its prefix cleared. Destinations go through the same
 * normalisation when they are built, so judging needs only hash lookups and a port check. Both
 * sides must keep normalising alike, or a rule silently stops matching. Malformed policies end in
 * fail(), which the code after it relies on not to return, while a malformed host name yields an
 * empty optional.
 */
#include "browser/destination_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/failure.h"

namespace cordwell {
namespace {

// Far above any list a host writes by hand, low enough that a policy stays small.
constexpr size_t kRuleLimit = 100000;
// Longer than any name pattern that can pass: "*." (2), a 253-character name, its trailing dot and
// ":65535" (6) make 262.
constexpr size_t kPatternLimit = 300;
constexpr size_t kNameLimit = 253;
constexpr size_t kLabelLimit = 63;

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A host name in lower case without its trailing dot, or nothing when it is not one:
// ASCII letters, digits, '-' and '_' in dot-separated labels of 1 to 63 characters.
std::optional<std::string> normalName(std::string_view text) {
  // Only one dot is dropped, and before the length check, so 253 characters plus a final dot still
  // pass. "example.com.." keeps an empty last label and is refused after the loop.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > kNameLimit) return std::nullopt;
  std::string name;
  size_t label = 0;
  for (char c : text) {
    if (!isNameCharacter(c)) return std::nullopt;
    if (c == '.') {
      if (label == 0) return std::nullopt;
      label = 0;
    } else if (++label > kLabelLimit) {
      return std::nullopt;
    }
    name.push_back(lower(c));
  }
  if (label == 0) return std::nullopt;
  return name;
}

std::optional<std::array<uint8_t, 16>> strictIpv6(std::string_view text) {
  std::string copy(text);
  std::array<uint8_t, 16> address{};
  // inet_pton stops at the first NUL, so without this check "::1" followed by a NUL and other
  // bytes would read as "::1".
  if (copy.find('\0') != std::string::npos ||
      inet_pton(AF_INET6, copy.c_str(), address.data()) != 1) {
    return std::nullopt;
  }
  return address;
}

// Takes only four decimal parts, "a.b.c.d", and returns host order, which maskIpv4 and the table
// keys need. Rules are read with this form; looseIpv4 is for what a destination may be written as.
std::optional<uint32_t> strictIpv4(std::string_view text) {
  std::string copy(text);
  struct in_addr address {};
  if (copy.find('\0') != std::string::npos || inet_pton(AF_INET, copy.c_str(), &address) != 1) {
    return std::nullopt;
  }
  return ntohl(address.s_addr);
}

// An IPv4 address in any form the C library's resolver reads as one ("127.1",
// "0x7f000001", "2130706433"), as a resolver behind the upstream would read it.
std::optional<uint32_t> looseIpv4(std::string_view text) {
  std::string copy(text);
  struct in_addr address {};
  if (copy.empty() || inet_aton(copy.c_str(), &address) == 0) return std::nullopt;
  return ntohl(address.s_addr);
}

bool isMappedIpv4(const std::array<uint8_t, 16>& address) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.data(), kPrefix, sizeof kPrefix) == 0;
}

// The class's name in any case, as names are: "Private" is never a host name rule.
bool isClassName(std::string_view text, std::string_view name) {
  // Only `text` is lowered, so `name` must be passed in lower case.
  return text.size() == name.size() &&
         std::equal(text.begin(), text.end(), name.begin(),
                    [](char a, char b) { return lower(a) == b; });
}

uint32_t maskIpv4(uint32_t address, int length) {
  return length == 0 ? 0 : address & (~uint32_t{0} << (32 - length));
}

std::string maskIpv6(const std::array<uint8_t, 16>& address, int length) {
  std::string key(reinterpret_cast<const char*>(address.data()), address.size());
  // Clears the bits from `length` on, counted from the top bit of byte 0. With /7, bit 7 is 0x01
  // of byte 0, so an address starting 0xfd gets the same key as fc00::.
  for (int bit = length; bit < 128; ++bit) {
    key[bit / 8] = static_cast<char>(key[bit / 8] & ~(0x80 >> (bit % 8)));
  }
  return key;
}

std::optional<int> prefixLength(std::string_view text, int most) {
  // Three digits hold at most 999, so the sum cannot overflow before it is compared with `most`.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > most) return std::nullopt;
  return value;
}

uint16_t portOf(std::string_view text) {
  if (text.empty() || text.size() > 5) fail("network-rule");
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') fail("network-rule");
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  // Port 0 is refused because PortedRule uses 0 for "every port": "example.com:0" would otherwise
  // become a rule without a port limit.
  if (value < 1 || value > 65535) fail("network-rule");
  return static_cast<uint16_t>(value);
}

void addLength(std::vector<int>& lengths, int length) {
  // Keeps each length once, so that matches() probes each map in use a single time. The list never
  // exceeds 33 or 129 entries, which keeps the linear search cheap.
  if (std::find(lengths.begin(), lengths.end(), length) == lengths.end()) {
    lengths.push_back(length);
  }
}

void addIpv4(RuleSet& set, uint32_t address, int length, PortedRule rule) {
  set.ipv4[length][maskIpv4(address, length)].push_back(rule);
  addLength(set.ipv4Lengths, length);
}

void addIpv6(RuleSet& set, const std::array<uint8_t, 16>& address, int length, PortedRule rule) {
  set.ipv6[length][maskIpv6(address, length)].push_back(rule);
  addLength(set.ipv6Lengths, length);
}

// Spreads one pattern over many table entries that all carry the same rule index, so whichever
// entry matches, the verdict reports the pattern as the host wrote it.
void addPrivateClass(RuleSet& set, PortedRule rule) {
  static constexpr struct {
    uint32_t address;
    int length;
  } kIpv4[] = {
      {0x00000000, 8},   // "this network": 0.0.0.0 reaches the machine itself
      {0x0a000000, 8},   // private
      {0x7f000000, 8},   // loopback
      {0xa9fe0000, 16},  // link-local, the metadata address 169.254.169.254 among them
      {0xac100000, 12},  // private
      {0xc0a80000, 16},  // private
  };
  for (const auto& range : kIpv4) addIpv4(set, range.address, range.length, rule);
  static constexpr struct {
    const char* address;
    int length;
  } kIpv6[] = {{"::", 128}, {"::1", 128}, {"fc00::", 7}, {"fe80::", 10}};
  for (const auto& range : kIpv6) addIpv6(set, *strictIpv6(range.address), range.length, rule);
  set.exactNames["localhost"].push_back(rule);
  set.nameSuffixes["localhost"].push_back(rule);
}

// An address or range, "a.b.c.d[/n]" or "x:y::z[/n]".
bool addRange(RuleSet& set, std::string_view text, PortedRule rule) {
  size_t slash = text.find('/');
  std::string_view address = text.substr(0, slash);
  bool ranged = slash != std::string_view::npos;
  if (auto ipv4 = strictIpv4(address)) {
    std::optional<int> length = ranged ? prefixLength(text.substr(slash + 1), 32) : 32;
    if (!length) fail("network-rule");
    addIpv4(set, *ipv4, *length, rule);
    return true;
  }
  if (auto ipv6 = strictIpv6(address)) {
    std::optional<int> length = ranged ? prefixLength(text.substr(slash + 1), 128) : 128;
    if (!length) fail("network-rule");
    if (isMappedIpv4(*ipv6) && *length >= 96) {
      uint32_t ipv4 = (uint32_t{(*ipv6)[12]} << 24) | (uint32_t{(*ipv6)[13]} << 16) |
                      (uint32_t{(*ipv6)[14]} << 8) | (*ipv6)[15];
      addIpv4(set, ipv4, *length - 96, rule);
    } else {
      addIpv6(set, *ipv6, *length, rule);
    }
    return true;
  }
  if (ranged) fail("network-rule");
  return false;
}

void addPattern(RuleSet& set, const std::string& pattern) {
  if (pattern.empty() || pattern.size() > kPatternLimit) fail("network-rule");
  std::string_view text = pattern;
  // The index is that of the text pushed at the end of this function, so nothing may be added to
  // `texts` in between.
  PortedRule rule{0, static_cast<uint32_t>(set.texts.size())};
  // The port, after the last ':' of a name or an IPv4 range, or after "]" of an IPv6 one.
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) fail("network-rule");
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') fail("network-rule");
      rule.port = portOf(after.substr(1));
    }
    text = text.substr(1, close - 1);
    if (text.find(':') == std::string_view::npos || !addRange(set, text, rule)) {
      fail("network-rule");
    }
  } else {
    // One colon separates a port; more mean a bare IPv6 address. "2001:db8::1:443" is thus an
    // address ending in group 443, and a port needs the bracketed form.
    size_t colons = static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
    if (colons == 1) {
      size_t colon = text.find(':');
      rule.port = portOf(text.substr(colon + 1));
      text = text.substr(0, colon);
    }
    if (colons > 1) {
      if (!addRange(set, text, rule)) fail("network-rule");
    } else if (isClassName(text, "private")) {
      addPrivateClass(set, rule);
    } else if (!addRange(set, text, rule)) {
      bool suffix = text.starts_with("*.");
      // "*.example.com" is stored under "example.com", the form in which matches() looks up parent
      // suffixes.
      std::optional<std::string> name = normalName(suffix ? text.substr(2) : text);
      // A name that reads as an address is written as one.
      if (!name || (!suffix && looseIpv4(*name))) fail("network-rule");
      (suffix ? set.nameSuffixes : set.exactNames)[*name].push_back(rule);
    }
  }
  set.texts.push_back(pattern);
}

void readList(const nlohmann::json& value, const char* key, RuleSet& set, size_t& total) {
  auto list = value.find(key);
  if (list == value.end()) return;
  if (!list->is_array()) fail("network-policy");
  for (const auto& item : *list) {
    if (!item.is_string()) fail("network-policy");
    // `total` runs across both lists, so the limit holds for allow and deny together.
    if (++total > kRuleLimit) fail("network-policy-size");
    addPattern(set, item.get<std::string>());
  }
}

// The first rule in the order given wins; `rule` is left untouched when none fits the port.
bool portMatches(const std::vector<PortedRule>& rules, uint16_t port, uint32_t& rule) {
  for (const PortedRule& candidate : rules) {
    if (candidate.port == 0 || candidate.port == port) {
      rule = candidate.rule;
      return true;
    }
  }
  return false;
}

template <typename Map, typename Key>
bool lookUp(const Map& map, const Key& key, uint16_t port, uint32_t& rule) {
  auto found = map.find(key);
  return found != map.end() && portMatches(found->second, port, rule);
}

// The first rule of `set` that matches, by the index of its text.
bool matches(const RuleSet& set, const Destination& destination, uint32_t& rule) {
  switch (destination.kind) {
    case Destination::Kind::name: {
      const std::string& name = destination.name;
      if (lookUp(set.exactNames, name, destination.port, rule)) return true;
      if (set.nameSuffixes.empty()) return false;
      // Starts behind the first dot, so the full name is never tried as a suffix.
      // "a.b.example.com" tries "b.example.com", "example.com", then "com".
      for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
        if (lookUp(set.nameSuffixes, name.substr(dot + 1), destination.port, rule)) return true;
      }
      return false;
    }
    case Destination::Kind::ipv4:
      // Lengths are tried in the order they were first used, not the most specific first. That
      // affects only which rule is reported, not whether one matches.
      for (int length : set.ipv4Lengths) {
        if (lookUp(set.ipv4[length], maskIpv4(destination.ipv4, length), destination.port,
                   rule)) {
          return true;
        }
      }
      return false;
    case Destination::Kind::ipv6:
      for (int length : set.ipv6Lengths) {
        if (lookUp(set.ipv6[length], maskIpv6(destination.ipv6, length), destination.port,
                   rule)) {
          return true;
        }
      }
      return false;
  }
  return false;
}

}  // namespace

DestinationPolicy parseDestinationPolicy(const nlohmann::json& value) {
  if (!value.is_object()) fail("network-policy");
  // Unknown keys are refused, so a misspelt "deny" cannot pass as a policy without deny rules.
  for (const auto& item : value.items()) {
    if (item.key() != "allow" && item.key() != "deny") fail("network-policy");
  }
  DestinationPolicy policy;
  size_t total = 0;
  readList(value, "allow", policy.allow, total);
  readList(value, "deny", policy.deny, total);
  return policy;
}

Destination destinationFromIpv4(uint32_t address, uint16_t port) {
  Destination destination;
  destination.kind = Destination::Kind::ipv4;
  destination.ipv4 = address;
  destination.port = port;
  return destination;
}

Destination destinationFromIpv6(const std::array<uint8_t, 16>& address, uint16_t port) {
  // An IPv4 address written as IPv6 reaches the IPv4 address.
  if (isMappedIpv4(address)) {
    return destinationFromIpv4((uint32_t{address[12]} << 24) | (uint32_t{address[13]} << 16) |
                                   (uint32_t{address[14]} << 8) | address[15],
                               port);
  }
  Destination destination;
  destination.kind = Destination::Kind::ipv6;
  destination.ipv6 = address;
  destination.port = port;
  return destination;
}

std::optional<Destination> destinationFromName(std::string_view host, uint16_t port) {
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  // An IPv6 literal, bare or in brackets, with or without a zone ("fe80::1%eth0").
  if (host.find(':') != std::string_view::npos) {
    if (host.front() == '[') {
      if (host.size() < 2 || host.back() != ']') return std::nullopt;
      host = host.substr(1, host.size() - 2);
    }
    // The zone is cut off before parsing and plays no part in matching: "fe80::1%eth0" is judged
    // as fe80::1.
    std::optional<std::array<uint8_t, 16>> address = strictIpv6(host.substr(0, host.find('%')));
    if (!address) return std::nullopt;
    return destinationFromIpv6(*address, port);
  }
  std::optional<std::string> name = normalName(host);
  if (!name) return std::nullopt;
  // Runs on the normalised name, so "127.1." has lost its dot and is judged as 127.0.0.1.
  if (std::optional<uint32_t> address = looseIpv4(*name)) {
    return destinationFromIpv4(*address, port);
  }
  Destination destination;
  destination.name = std::move(*name);
  destination.port = port;
  return destination;
}

Verdict judge(const DestinationPolicy& policy, const Destination& destination) {
  uint32_t rule = 0;
  // Deny is asked first, so it wins over an allow rule for the same destination. The index is
  // valid only in the set that matched, here deny.
  if (matches(policy.deny, destination, rule)) return {false, "deny", policy.deny.texts[rule]};
  if (!policy.allow.empty() && !matches(policy.allow, destination, rule)) {
    return {false, "allow", ""};
  }
  // A default Verdict is an allowed one; this is reached when no deny rule matches and the allow
  // list is empty or matches.
  return {};
}

std::string destinationHost(const Destination& destination) {
  // INET6_ADDRSTRLEN also has room for the shorter IPv4 text, so one buffer serves both.
  char text[INET6_ADDRSTRLEN] = {};
  switch (destination.kind) {
    case Destination::Kind::name:
      return destination.name;
    case Destination::Kind::ipv4: {
      struct in_addr address {};
      address.s_addr = htonl(destination.ipv4);
      inet_ntop(AF_INET, &address, text, sizeof text);
      return text;
    }
    case Destination::Kind::ipv6:
      inet_ntop(AF_INET6, destination.ipv6.data(), text, sizeof text);
      return text;
  }
  return text;
}

}  // namespace cordwell
