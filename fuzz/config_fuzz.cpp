// The session's "config.json" as the agents read it: any bytes in the file must end
// in a JSON object or a failure code, never a crash.
#include <stdexcept>

#include "session/session_directory.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cordwell::fuzz::makeScratch("config.json");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cordwell::fuzz::writeScratch(data, size);
  try {
    nlohmann::json config = cordwell::readConfig(cordwell::fuzz::scratchDirectory());
    if (!config.is_object()) abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
