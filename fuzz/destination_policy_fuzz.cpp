// The destination policy a host gives and the SOCKS5 opening a browser sends. The first
// byte chooses which the rest is. Checked on every input:
// - a policy text is read into a policy or refused with one of its codes;
// - a name is judged as its upper-case form is, and no name it reads ends in a dot;
// - an opening read from a prefix of the bytes is incomplete or reads the same way as
//   from the whole, and a complete one never claims more bytes than it was given.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "browser/destination_policy.h"
#include "browser/socks_request.h"

namespace {

using cordwell::SocksParse;

void checkName(const cordwell::DestinationPolicy& policy, std::string_view name) {
  std::optional<cordwell::Destination> destination = cordwell::destinationFromName(name, 443);
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::optional<cordwell::Destination> shouted = cordwell::destinationFromName(upper, 443);
  if (destination.has_value() != shouted.has_value()) abort();
  if (!destination) return;
  if (destination->kind == cordwell::Destination::Kind::name &&
      (destination->name.empty() || destination->name.back() == '.')) {
    abort();
  }
  cordwell::Verdict a = cordwell::judge(policy, *destination);
  cordwell::Verdict b = cordwell::judge(policy, *shouted);
  if (a.allowed != b.allowed || a.rule != b.rule) abort();
  cordwell::destinationHost(*destination);
}

void checkOpening(std::string_view bytes) {
  cordwell::SocksGreeting whole;
  SocksParse parsed = cordwell::parseSocksGreeting(bytes, whole);
  if (parsed == SocksParse::complete && whole.length > bytes.size()) abort();
  for (size_t cut = 0; cut < bytes.size() && cut < 300; ++cut) {
    cordwell::SocksGreeting part;
    SocksParse partial = cordwell::parseSocksGreeting(bytes.substr(0, cut), part);
    if (partial != SocksParse::incomplete && partial != parsed) abort();
  }
  std::string_view rest = parsed == SocksParse::complete ? bytes.substr(whole.length) : bytes;
  cordwell::SocksRequest request;
  SocksParse read = cordwell::parseSocksRequest(rest, request);
  if (read == SocksParse::complete) {
    if (request.length > rest.size() || request.length > cordwell::kSocksRequestLimit) abort();
    if (request.addressType == 3) checkName(cordwell::DestinationPolicy{}, request.host);
  }
  for (size_t cut = 0; cut < rest.size() && cut < 300; ++cut) {
    cordwell::SocksRequest part;
    SocksParse partial = cordwell::parseSocksRequest(rest.substr(0, cut), part);
    if (partial != SocksParse::incomplete && partial != read) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    checkOpening(rest);
    return 0;
  }
  // A policy text, then after a line break the names to judge by it, one a line.
  size_t split = rest.find('\n');
  nlohmann::json value = cordwell::parseJsonText(rest.substr(0, split));
  if (value.is_discarded()) return 0;
  cordwell::DestinationPolicy policy;
  try {
    policy = cordwell::parseDestinationPolicy(value);
  } catch (const std::runtime_error& failure) {
    std::string_view code = failure.what();
    if (code != "network-policy" && code != "network-rule" && code != "network-policy-size") {
      abort();
    }
    return 0;
  }
  while (split != std::string::npos) {
    size_t next = rest.find('\n', split + 1);
    checkName(policy, std::string_view(rest).substr(split + 1, next - split - 1));
    split = next;
  }
  return 0;
}
