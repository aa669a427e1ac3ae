/*
 * Accepts one connection on the control channel and proves that the root agent is at its other
 * end. The caller first gets the connection from awaitRootAgent, then passes it to
 * authenticateRootAgent. That checks the peer process against the shared record, and only then
 * reads the proof and compares it with the session's nonce. Each step ends in fail when it does
 * not hold, so a normal return means that all of them passed.
 */
#include "client/root_authentication.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/failure.h"
#include "ownership/identity.h"
#include "base/local_socket.h"

namespace cordwell {
namespace {

constexpr int kReadyLimitMs = 12000;
constexpr time_t kProofLimitSeconds = 5;

void setReceiveLimit(int fd, time_t seconds) {
  struct timeval limit {seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// The record must already hold the root agent's pid and token. A pid can be reused, so a matching
// number is not enough: the image path and token must match too.
void checkPeer(int connection, const SharedSession& state, const std::string& helper) {
  int pid = peerPid(connection);
  if (pid != static_cast<int32_t>(state.rootPid.load())) fail("native-peer");
  Identity peer;
  if (identityFor(pid, peer) != live) fail("native-peer");
  if (peer.imagePath != helper) fail("native-peer");
  if (!(peer.token == state.rootToken)) fail("native-peer");
}

SessionNonce readProof(int connection) {
  SessionNonce proof{};
  size_t received = 0;
  while (received < proof.size()) {
    ssize_t n = read(connection, proof.data() + received, proof.size() - received);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed early, and an expired receive limit arrives as a negative result;
    // a partial proof is never returned.
    if (n <= 0) fail("native-auth-read");
    received += static_cast<size_t>(n);
  }
  return proof;
}

// Every byte pair is compared, whatever the first difference: the time taken says
// nothing about where the proof went wrong.
bool sameInConstantTime(const SessionNonce& a, const SessionNonce& b) {
  // Being volatile, it must be written on each pass, which keeps the compiler from leaving the
  // loop early.
  volatile uint8_t difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

int awaitRootAgent(int listener) {
  struct pollfd entry = {listener, POLLIN, 0};
  if (poll(&entry, 1, kReadyLimitMs) <= 0) fail("native-ready-timeout");
  int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) fail("native-connect");
  return connection;
}

void authenticateRootAgent(int connection, const SharedSession& state, const std::string& helper,
                           const SessionNonce& nonce) {
  checkPeer(connection, state, helper);
  setReceiveLimit(connection, kProofLimitSeconds);
  if (!sameInConstantTime(readProof(connection), nonce)) fail("native-auth");
  // A zero time limit means none, so later reads may wait indefinitely.
  setReceiveLimit(connection, 0);
}

}  // namespace cordwell
