/*
 * Gives answers fixed at build time: a constant, and a name picked by the preprocessor's
 * architecture macros.
 */
#include "platform/process/translation.h"

namespace cordwell::platform {

bool runsTranslated() { return false; }

const char* compiledArchitecture() {
#if defined(__x86_64__)
  return "x64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "ia32";
#else
  return "unknown";
#endif
}

}  // namespace cordwell::platform
