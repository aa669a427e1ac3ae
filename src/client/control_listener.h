#pragma once
#include <string>

namespace cordwell {

// A close-on-exec Unix stream socket listening at `path` (mode 0600, backlog 4).
// Fails with "control-listen", "socket-path" (over 103 bytes) or "control-bind".
int listenControl(const std::string& path);

}  // namespace cordwell
