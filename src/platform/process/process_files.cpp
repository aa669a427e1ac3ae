/*
 * Reads small files into strings and picks numbers out of such text. Both readers share one loop,
 * differing in when it may stop and in how a missing file is reported.
 */
#include "platform/process/process_files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace cordwell::platform {

std::string procPath(int pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

namespace {

// `producedWhole`: the file is made whole at the first read, so a read that did not fill
// the buffer got all of it and no second read is needed to see its end.
bool readFile(const std::string& path, std::string& out, bool producedWhole) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Emptied only once the open has succeeded; a read that fails later leaves the earlier pieces in
  // `out`.
  out.clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, and the caller needs the read's.
      int error = errno;
      close(fd);
      errno = error;
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (producedWhole && static_cast<size_t>(n) < sizeof buffer) break;
  }
  close(fd);
  return true;
}

}  // namespace

bool readWholeFile(const std::string& path, std::string& out) {
  return readFile(path, out, false);
}

bool readProcFile(int pid, const char* leaf, std::string& out) {
  if (readFile(procPath(pid, leaf), out, true)) return true;
  if (errno == ENOENT) errno = ESRCH;
  return false;
}

bool parseUnsigned(const std::string& text, uint64_t& out) {
  // strtoull alone would skip blanks and take a sign, turning "-1" into the largest value.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // Overflow is refused, but text after the digits is ignored: "123\n" gives 123.
  if (errno != 0) return false;
  out = value;
  return true;
}

bool statusFields(const std::string& status, const char* name, uint32_t (&out)[4]) {
  // The newline and colon make the whole name match at a line's start, so the very first line is
  // never matched.
  std::string key = std::string("\n") + name + ":";
  size_t at = status.find(key);
  if (at == std::string::npos) return false;
  const char* cursor = status.c_str() + at + key.size();
  for (uint32_t& field : out) {
    char* end = nullptr;
    // Skips the tabs before each number; a missing one returns false with the earlier fields
    // already written.
    unsigned long value = std::strtoul(cursor, &end, 10);
    if (end == cursor) return false;
    field = static_cast<uint32_t>(value);
    cursor = end;
  }
  return true;
}

}  // namespace cordwell::platform
