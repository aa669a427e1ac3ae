#include "root/mac_session.h"

namespace cordwell {

// Not built yet: a session that stops at once.
MacSession::MacSession(SharedSession& shared, int controlFd) : shared(shared), controlFd(controlFd) {}
void MacSession::run() {}
void MacSession::stop(const std::string&) { shared.rootStopped.store(1); }

}  // namespace cordwell
