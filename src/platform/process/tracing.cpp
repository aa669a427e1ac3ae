/*
 * Turns off dumpability first and looks for a tracer second, so one that attached before the
 * change is still noticed.
 */
#include "platform/process/tracing.h"

#include <sys/prctl.h>

#include <string>

#include "platform/process/process_files.h"

namespace cordwell::platform {

bool denyTracing() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
  std::string status;
  if (!readWholeFile("/proc/self/status", status)) return false;
  size_t field = status.find("\nTracerPid:");
  if (field == std::string::npos) return false;
  uint64_t tracer = 1;
  // Skips the 11 characters of the search text, its leading newline included.
  size_t start = status.find_first_not_of(" \t", field + 11);
  size_t end = status.find('\n', field + 1);
  if (start == std::string::npos || !parseUnsigned(status.substr(start, end - start), tracer)) {
    return false;
  }
  return tracer == 0;
}

}  // namespace cordwell::platform
