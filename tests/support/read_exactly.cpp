/*
 * Gathers a fixed number of bytes from a stream that may deliver them in pieces. A zero length
 * succeeds without reading.
 */
#include "support/read_exactly.h"

#include <errno.h>
#include <unistd.h>

namespace cordwell::test {

bool readExactly(int fd, void* data, size_t length) {
  char* bytes = static_cast<char*>(data);
  size_t got = 0;
  while (got < length) {
    ssize_t n = read(fd, bytes + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace cordwell::test
