#pragma once
// One proxied connection: admitted only while the network gate is open, then relayed
// byte for byte between the browser and the host's upstream proxy at
// 127.0.0.1:upstreamPort, with the gate checked again on every turn.
namespace cordwell {

class MacSession;

// Body of a proxy connection thread; owns and finally closes `browserFd`. Its two
// descriptors are in `session.connections` from admission to the end.
void relayConnection(MacSession& session, int browserFd);

}  // namespace cordwell
