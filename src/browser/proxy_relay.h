#pragma once
// The proxied connections of one session, all relayed by one thread: each is admitted
// only while the network gate is open, then relayed byte for byte between the browser
// and the host's upstream proxy at 127.0.0.1:upstreamPort, with the gate checked again
// under stateMutex on every turn (at least every 50 ms while connections are open). Bytes
// go from socket to socket through a pipe per direction, moved by the kernel without a
// copy through this process; a side is read only when its pipe is empty, so what one
// connection holds in flight is bounded by its two pipes.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/destination_policy.h"
#include "platform/io/readiness_set.h"
#include "platform/io/splice_pipe.h"

namespace cordwell {

struct ProxyContext;

// At most this many connections are relayed at once; one past it is closed at once.
// Each costs six descriptors (two sockets, two pipes), so the cap keeps the relay well
// inside the usual limit of 1024 descriptors.
constexpr size_t kRelayConnectionLimit = 128;

struct RelayedConnection {
  int browserFd = -1;
  int upstreamFd = -1;
  platform::SplicePipe toUpstream;
  platform::SplicePipe toBrowser;
  bool connecting = true;
  bool ended = false;
  // Under a destination policy the relay reads the browser's SOCKS5 greeting and request
  // itself ("screening") and contacts upstream only for an allowed destination; then it
  // passes them on unchanged, and drops the upstream's answer to the greeting, which the
  // relay has already given the browser.
  bool screening = false;
  size_t greetingLength = 0;  // of `opening`, once the greeting was answered
  std::string opening;        // what the browser sent before upstream was contacted
  size_t upstreamAnswerLeft = 0;
  // Where the connection goes, once known; none for one admitted without a policy.
  std::optional<Destination> destination;
  std::string reportedHost;
  std::chrono::steady_clock::time_point connectDeadline;
  // What is asked of each socket now: readable, writable.
  bool browserAsks[2] = {false, false};
  bool upstreamAsks[2] = {false, false};
};

// The relay thread's bookkeeping. `readiness` also watches the listener, with token 0;
// a connection's sockets carry its address, the upstream side with the lowest bit set.
struct ProxyRelay {
  explicit ProxyRelay(ProxyContext& session) : session(session) {}
  ProxyContext& session;
  platform::ReadinessSet readiness;
  std::vector<std::unique_ptr<RelayedConnection>> connections;
  size_t live = 0;  // connections not yet ended
  uint64_t policyVersion = 0;  // the policy the open connections were judged under
};

// Takes over `browserFd`, a just-accepted non-blocking socket: admits it and starts the
// upstream connection, or closes it at once when the gate is closed or anything fails.
void admitConnection(ProxyRelay& relay, int browserFd);
// One turn of the connection that `ready` reports on.
void serviceConnection(ProxyRelay& relay, const platform::Readiness& ready);
// The periodic turn: ends every connection when the gate has closed, every upstream
// connect or SOCKS5 opening that ran past its limit, and, after the policy changed, every
// connection to a destination it now refuses (and every one whose destination is unknown).
void checkConnections(ProxyRelay& relay);
// Ends every connection.
void endAllConnections(ProxyRelay& relay);
// Frees the connections that have ended (after a batch of readiness reports, which may
// still name them).
void sweepConnections(ProxyRelay& relay);

}  // namespace cordwell
