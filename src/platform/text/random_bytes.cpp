#include "platform/text/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace cordwell::platform {

void randomBytes(void* buffer, size_t length) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    // Never short once the kernel's pool is ready; a signal may still cut a long read.
    ssize_t n = getrandom(at, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // ENOSYS: a kernel older than any that runs the rest of Cordwell
    }
    at += n;
    length -= static_cast<size_t>(n);
  }
}

}  // namespace cordwell::platform
