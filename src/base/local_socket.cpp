#include "base/local_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/failure.h"
#include "platform/io/peer_credentials.h"

namespace cordwell {

// The longest socket path accepted anywhere in a session: the address field holds
// 104 bytes with its terminating zero on every system the sessions must agree on.
constexpr size_t kSocketPathLimit = 104;

int connectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (path.size() >= kSocketPathLimit) {
    close(fd);
    fail("socket-path");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    fail("socket-connect");
  }
  return fd;
}

int peerPid(int fd) {
  platform::PeerCredentials peer;
  if (!platform::peerCredentials(fd, peer)) fail("socket-peer");
  if (peer.euid != geteuid() || peer.pid <= 0) fail("socket-peer");
  return peer.pid;
}

bool writeAll(int fd, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  size_t written = 0;
  while (written < length) {
    ssize_t n = write(fd, bytes + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd entry = {fd, POLLOUT, 0};
      if (poll(&entry, 1, -1) < 0 && errno != EINTR) return false;
      if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
      continue;
    }
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

bool waitPeerReadAll(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int unread = 0;
    // For a Unix stream socket: the bytes written that the peer has not read yet (they
    // are dropped, and count no more, when the peer closes).
    if (ioctl(fd, SIOCOUTQ, &unread) != 0) return false;
    if (unread == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace cordwell
