#pragma once
// The canonical form of a path: every symbolic link, "." and ".." resolved.
#include <optional>
#include <string>

namespace cordwell::platform {

// Results that would not fit a 1024-byte buffer with their terminating zero are
// refused, as is a path that cannot be resolved (missing, no permission, a loop).
inline constexpr size_t kCanonicalPathLimit = 1024;
std::optional<std::string> canonicalPath(const std::string& path);

}  // namespace cordwell::platform
