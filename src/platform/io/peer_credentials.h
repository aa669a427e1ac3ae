#pragma once
// Who is at the other end of a connected local socket.
#include <sys/types.h>

namespace cordwell::platform {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t euid = 0;
  gid_t egid = 0;
};

// SO_PEERCRED: the credentials the peer had when the connection was made.
bool peerCredentials(int fd, PeerCredentials& out);

}  // namespace cordwell::platform
