#pragma once
// Where canonical absolute paths lie in the tree of directories: the comparisons of text
// that hold because such a path has no link, no "." or ".." and no trailing slash.
#include <string>

namespace cordwell::platform {

// Whether `path` is `tree` or lies below it ("/" holds every path).
bool pathWithin(const std::string& path, const std::string& tree);

// The directory that holds `path` ("/" for "/" and for what lies directly in it).
std::string parentDirectory(const std::string& path);

}  // namespace cordwell::platform
