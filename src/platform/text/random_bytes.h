#pragma once
// Cryptographically strong random bytes from the kernel.
#include <cstddef>

namespace cordwell::platform {

// Fills `length` bytes; cannot fail.
void randomBytes(void* buffer, size_t length);

}  // namespace cordwell::platform
