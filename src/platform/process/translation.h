#pragma once

namespace cordwell::platform {

// Whether this process runs under binary translation. No such setting exists on
// Linux, so this is always false.
bool runsTranslated();

// The processor architecture this executable was built for, as the host names it.
const char* compiledArchitecture();

}  // namespace cordwell::platform
