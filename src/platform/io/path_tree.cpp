/*
 * Compares paths as text alone, without asking the file system.
 */
#include "platform/io/path_tree.h"

namespace cordwell::platform {

bool pathWithin(const std::string& path, const std::string& tree) {
  // The added slash keeps /ab from counting as inside /a.
  return path == tree || tree == "/" || path.rfind(tree + "/", 0) == 0;
}

std::string parentDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace cordwell::platform
