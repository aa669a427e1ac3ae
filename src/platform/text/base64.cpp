#include "platform/text/base64.h"

#include <sodium.h>

namespace cordwell::platform {

std::string base64Encode(const void* data, size_t length) {
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string text(sodium_base64_encoded_len(length, variant), '\0');
  sodium_bin2base64(text.data(), text.size(), static_cast<const unsigned char*>(data), length,
                    variant);
  text.resize(text.size() - 1);  // the encoder's terminating zero
  return text;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // The decoder stops at the first character it cannot use; all of it must be used.
  if (end != text.data() + text.size()) return std::nullopt;
  bytes.resize(length);
  return bytes;
}

}  // namespace cordwell::platform
