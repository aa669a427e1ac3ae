#include "platform/text/random_bytes.h"

#include <stdlib.h>

namespace cordwell::platform {

void randomBytes(void* buffer, size_t length) { arc4random_buf(buffer, length); }

}  // namespace cordwell::platform
