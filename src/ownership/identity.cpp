#include "ownership/identity.h"

namespace cordwell {

// Not built yet: nothing can be proved.
int identityFor(int, Identity&, std::string*) { return unconfirmed; }
int auditFor(int, AuditToken&, std::string*) { return unconfirmed; }
int unavailableTask(int, const std::string&, std::string*) { return unconfirmed; }
bool originalGone(const Identity&) { return false; }

}  // namespace cordwell
