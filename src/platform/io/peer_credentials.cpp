/*
 * Asks the kernel for the peer's credentials and copies them only once the answer has the full
 * size, so a failure leaves `out` untouched.
 */
#include "platform/io/peer_credentials.h"

#include <sys/socket.h>

namespace cordwell::platform {

bool peerCredentials(int fd, PeerCredentials& out) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  if (length != sizeof credentials) return false;
  out.pid = credentials.pid;
  out.euid = credentials.uid;
  out.egid = credentials.gid;
  return true;
}

}  // namespace cordwell::platform
