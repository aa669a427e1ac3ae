/*
 * Lets realpath allocate the result and frees it on each return path.
 */
#include "platform/io/canonical_path.h"

#include <stdlib.h>

#include <memory>

namespace cordwell::platform {

std::optional<std::string> canonicalPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  std::string text(resolved.get());
  // 1023 characters pass and 1024 do not: the terminating zero needs a byte.
  if (text.size() >= kCanonicalPathLimit) return std::nullopt;
  return text;
}

}  // namespace cordwell::platform
