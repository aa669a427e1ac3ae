#pragma once
// The path by which a mount names a descriptor's file, made without the C library's
// formatting: it serves between fork and exec.
#include <string.h>

namespace cordwell::platform {

// "/proc/self/fd/<fd>" into `path`.
inline void descriptorPath(int fd, char (&path)[32]) {
  static constexpr char kPrefix[] = "/proc/self/fd/";
  memcpy(path, kPrefix, sizeof kPrefix - 1);
  char digits[12];
  int count = 0;
  unsigned value = static_cast<unsigned>(fd);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  size_t at = sizeof kPrefix - 1;
  while (count > 0) path[at++] = digits[--count];
  path[at] = '\0';
}

}  // namespace cordwell::platform
