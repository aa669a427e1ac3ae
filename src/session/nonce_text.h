#pragma once
#include <string>

#include "session/session_directory.h"

namespace cordwell {

// The session nonce from its configuration text: standard base64 that decodes to
// exactly 32 bytes, nothing ignored.
bool decodeNonce(const std::string& text, SessionNonce& out);

}  // namespace cordwell
