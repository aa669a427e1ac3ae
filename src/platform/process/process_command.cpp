/*
 * Reads the whole command line in pieces, then splits it at its NUL bytes.
 */
#include "platform/process/process_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace cordwell::platform {

std::vector<std::string> processArguments(int pid) {
  std::vector<std::string> arguments;
  int fd = open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return arguments;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // An error ends the loop as end of file does, and what came before it is still split.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  for (size_t start = 0; start < text.size();) {
    // "a\0\0b\0" gives "a", "" and "b": empty arguments are kept, and the last NUL adds none.
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

}  // namespace cordwell::platform
