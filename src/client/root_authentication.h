#pragma once
// The client session's proof that the process on the control channel is this
// session's root agent.
#include <string>

#include "session/session_directory.h"
#include "session/shared_session.h"

namespace cordwell {

// Waits up to 12000 ms for one connection and accepts it. Fails with
// "native-ready-timeout" or "native-connect".
int awaitRootAgent(int listener);

// Checks the peer against the claim in the record (pid, liveness, executable path,
// token), then reads the 32-byte proof within 5 seconds and compares it with the
// nonce in constant time. Fails with "socket-peer", "native-peer", "native-auth-read"
// or "native-auth". Leaves the connection's reads blocking without limit.
void authenticateRootAgent(int connection, const SharedSession& state, const std::string& helper,
                           const SessionNonce& nonce);

}  // namespace cordwell
