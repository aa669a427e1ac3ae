#pragma once
// Signals addressed to one process instance by its token.
#include "platform/process/process_token.h"

namespace cordwell::platform {

// Pins the token's pid, reads its token again and signals it only when all 32 bytes are
// equal, so the signal never reaches a process that took the pid over. 0, or -1 with
// errno set: ESRCH when the instance is gone or the pid names another one.
int signalByToken(const ProcessToken& token, int signal);

}  // namespace cordwell::platform
