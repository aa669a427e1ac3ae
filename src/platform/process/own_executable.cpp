#include "platform/process/own_executable.h"

#include <unistd.h>

namespace cordwell::platform {

std::string ownExecutablePath() {
  char buffer[4096] = {};
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  // A result that fills the buffer may have been cut short.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace cordwell::platform
