#pragma once
// Reading the JSON lines that a session writes on a socket, as its peer does.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace cordwell::test {

// The next line from `fd`, parsed: taken from `pending` (bytes already read) or read
// until a newline comes. Nullopt when none comes within `timeoutMs` or the stream ends.
std::optional<nlohmann::json> nextJsonLine(int fd, std::string& pending, int timeoutMs);

}  // namespace cordwell::test
