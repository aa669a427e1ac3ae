#pragma once
#include <cstddef>

namespace cordwell::test {

// Reads exactly `length` bytes, repeating after EINTR and short reads. False at the
// end of the stream or on any other error.
bool readExactly(int fd, void* data, size_t length);

}  // namespace cordwell::test
