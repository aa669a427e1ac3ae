/*
 * Turns nonce text into its fixed-size array, leaving `out` untouched unless the decoded length
 * matches it exactly.
 */
#include "session/nonce_text.h"

#include <algorithm>

#include "platform/text/base64.h"

namespace cordwell {

bool decodeNonce(const std::string& text, SessionNonce& out) {
  auto bytes = platform::base64Decode(text);
  if (!bytes || bytes->size() != out.size()) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

}  // namespace cordwell
