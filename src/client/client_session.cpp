#include "client/client_session.h"

#include "entry/result_line.h"

namespace cordwell {

// Not built yet: refused like an unknown command line.
int clientSession() {
  emit(failureLine("MAC_GUARD_NOT_VERIFIED"));
  return 2;
}

}  // namespace cordwell
