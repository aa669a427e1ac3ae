#include "session/nonce_text.h"

#include <sodium.h>

namespace cordwell {

bool decodeNonce(const std::string& text, SessionNonce& out) {
  // TEMPORARY until the platform's base64 lands.
  unsigned char buffer[64];
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(buffer, sizeof buffer, text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  if (end != text.data() + text.size() || length != out.size()) return false;
  std::copy(buffer, buffer + length, out.begin());
  return true;
}

}  // namespace cordwell
