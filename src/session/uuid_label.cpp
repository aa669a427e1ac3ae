#include "session/uuid_label.h"

#include <uuid/uuid.h>

namespace cordwell {

// TEMPORARY until the platform's UUID parser lands.
bool isUuidText(const std::string& text) {
  uuid_t parsed;
  return text.size() == 36 && uuid_parse(text.c_str(), parsed) == 0;
}

}  // namespace cordwell
