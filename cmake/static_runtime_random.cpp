// Linked into the self-contained binaries only. The static C++ runtime refers to
// arc4random (for std::random_device, which Cordwell never makes), a function the C
// library has only since 2.36; defining it here, from the kernel's random bytes, keeps
// the newest C library symbol the shipped pair needs at GLIBC_2.35 (the unwinder's
// _dl_find_object), so it runs on glibc 2.35 systems too.
#include <cstdint>
#include <cstdlib>

#include "platform/text/random_bytes.h"

extern "C" uint32_t arc4random() noexcept {
  uint32_t value;
  cordwell::platform::randomBytes(&value, sizeof value);
  return value;
}
