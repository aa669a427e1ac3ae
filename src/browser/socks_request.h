#pragma once
// The opening of a SOCKS5 conversation as the browser sends it: the greeting (version 5
// and the authentication methods it offers) and the request naming the destination.
// Both are read from what has arrived so far, which may end anywhere.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "browser/destination_policy.h"

namespace cordwell {

enum class SocksParse { incomplete, complete, malformed };

// The longest greeting and the longest request: what the relay ever holds of them.
constexpr size_t kSocksGreetingLimit = 2 + 255;
constexpr size_t kSocksRequestLimit = 4 + 1 + 255 + 2;

// The SOCKS5 reply codes the relay answers with itself.
constexpr uint8_t kSocksRefusedByRuleset = 0x02;
constexpr uint8_t kSocksCommandUnsupported = 0x07;
constexpr uint8_t kSocksAddressUnsupported = 0x08;

struct SocksGreeting {
  size_t length = 0;
  bool offersNoAuthentication = false;
};

struct SocksRequest {
  size_t length = 0;
  uint8_t command = 0;      // 1: CONNECT
  uint8_t addressType = 0;  // 1: IPv4, 3: name, 4: IPv6
  std::string host;         // the name's bytes as sent, for address type 3
  Destination destination;  // for address types 1 and 4
  uint16_t port = 0;
};

SocksParse parseSocksGreeting(std::string_view bytes, SocksGreeting& greeting);
// A request whose command or address type is unknown is complete (its command or type
// tells the reply); one of an unknown address type has no length and ends the parse.
SocksParse parseSocksRequest(std::string_view bytes, SocksRequest& request);

// The 10-byte reply that refuses a request with `code`.
std::string socksRefusal(uint8_t code);

}  // namespace cordwell
