/*
 * Parses the two opening SOCKS5 messages from whatever has arrived and builds the refusal reply.
 * The parsers keep no state between calls: given a longer buffer, they start again from its first
 * byte. Bytes past the message are ignored, and `length` tells the caller where it ends.
 */
#include "browser/socks_request.h"

namespace cordwell {
namespace {

constexpr uint8_t kVersion = 5;

// Unsigned, so that a byte from 0x80 up does not turn negative; the caller checks `at` against the
// size first.
uint8_t byteAt(std::string_view bytes, size_t at) { return static_cast<uint8_t>(bytes[at]); }

}  // namespace

SocksParse parseSocksGreeting(std::string_view bytes, SocksGreeting& greeting) {
  if (bytes.empty()) return SocksParse::incomplete;
  if (byteAt(bytes, 0) != kVersion) return SocksParse::malformed;
  if (bytes.size() < 2) return SocksParse::incomplete;
  size_t methods = byteAt(bytes, 1);
  if (methods == 0) return SocksParse::malformed;
  if (bytes.size() < 2 + methods) return SocksParse::incomplete;
  greeting.length = 2 + methods;
  // Method 0 is no authentication; bytes after the declared methods must not count.
  greeting.offersNoAuthentication = bytes.substr(2, methods).find('\0') != std::string_view::npos;
  return SocksParse::complete;
}

SocksParse parseSocksRequest(std::string_view bytes, SocksRequest& request) {
  if (bytes.empty()) return SocksParse::incomplete;
  if (byteAt(bytes, 0) != kVersion) return SocksParse::malformed;
  if (bytes.size() < 4) return SocksParse::incomplete;
  if (byteAt(bytes, 2) != 0) return SocksParse::malformed;
  request.command = byteAt(bytes, 1);
  request.addressType = byteAt(bytes, 3);
  size_t addressEnd;
  switch (request.addressType) {
    case 1:
      addressEnd = 4 + 4;
      break;
    case 3:
      if (bytes.size() < 5) return SocksParse::incomplete;
      if (byteAt(bytes, 4) == 0) return SocksParse::malformed;
      // An 11-byte name ends at 16, so the request with its port takes 18 bytes.
      addressEnd = 5 + byteAt(bytes, 4);
      break;
    case 4:
      addressEnd = 4 + 16;
      break;
    default:
      // Without a known address length the port cannot be located, so port and destination stay
      // untouched.
      request.length = 4;
      return SocksParse::complete;
  }
  if (bytes.size() < addressEnd + 2) return SocksParse::incomplete;
  request.length = addressEnd + 2;
  // High byte first: 0x01 0xBB gives 443.
  request.port = static_cast<uint16_t>((byteAt(bytes, addressEnd) << 8) |
                                       byteAt(bytes, addressEnd + 1));
  if (request.addressType == 1) {
    uint32_t address = (uint32_t{byteAt(bytes, 4)} << 24) | (uint32_t{byteAt(bytes, 5)} << 16) |
                       (uint32_t{byteAt(bytes, 6)} << 8) | byteAt(bytes, 7);
    request.destination = destinationFromIpv4(address, request.port);
  } else if (request.addressType == 4) {
    std::array<uint8_t, 16> address{};
    for (size_t i = 0; i < 16; ++i) address[i] = byteAt(bytes, 4 + i);
    request.destination = destinationFromIpv6(address, request.port);
  } else {
    request.host.assign(bytes.substr(5, addressEnd - 5));
  }
  return SocksParse::complete;
}

// Built from a character list because a C string would end at the first zero byte.
std::string socksRefusal(uint8_t code) {
  // Version, code, reserved, then an empty IPv4 address and port.
  return std::string{'\x05', static_cast<char>(code), '\0', '\x01', '\0', '\0', '\0', '\0', '\0',
                     '\0'};
}

}  // namespace cordwell
