#include "platform/text/uuid_text.h"

#include <uuid/uuid.h>

namespace cordwell::platform {

std::string randomUuidText() {
  uuid_t value;
  uuid_generate_random(value);
  char text[37] = {};
  uuid_unparse_upper(value, text);
  return std::string(text);
}

std::optional<UuidBytes> parseUuid(const std::string& text) {
  // The C parser reads up to a zero byte: one inside the text would hide what follows.
  if (text.size() != 36 || text.find('\0') != std::string::npos) return std::nullopt;
  uuid_t value;
  if (uuid_parse(text.c_str(), value) != 0) return std::nullopt;
  UuidBytes bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = value[i];
  return bytes;
}

}  // namespace cordwell::platform
