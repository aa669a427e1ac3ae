#include "ownership/owned_process.h"

#include "entry/result_line.h"

namespace cordwell {

// Not built yet: nothing can be confirmed.
int ownedProcessCommand(OwnedProcessMode, int, const char*, const char*) {
  emit(failureLine("PROCESS_STATE_UNCONFIRMED"));
  return 1;
}

}  // namespace cordwell
