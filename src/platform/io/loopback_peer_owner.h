#pragma once
// Who owns the other end of a loopback TCP connection. SO_PEERCRED answers only for local
// (Unix) sockets; for TCP the kernel's socket diagnostics know the owner of every socket.
#include <sys/types.h>

#include <cstdint>

namespace cordwell::platform {

// Owns a socket for the kernel's socket diagnostics (close-on-exec), kept open so that a
// question never needs a new descriptor; -1 when none is held. Move-only.
struct SocketDiagnostics {
  int fd = -1;
  uint32_t sequence = 0;

  SocketDiagnostics() = default;
  SocketDiagnostics(SocketDiagnostics&& other) noexcept;
  SocketDiagnostics& operator=(SocketDiagnostics&& other) noexcept;
  SocketDiagnostics(const SocketDiagnostics&) = delete;
  SocketDiagnostics& operator=(const SocketDiagnostics&) = delete;
  ~SocketDiagnostics();
};

// False (with errno set) when the socket cannot be made.
bool openSocketDiagnostics(SocketDiagnostics& diagnostics);

// The uid that owns the peer's socket of `fd`, a connected IPv4 TCP socket whose peer is
// on this machine and in this network namespace. False when it cannot be told: the peer
// socket is gone or already closed, or the question failed.
bool loopbackPeerOwner(SocketDiagnostics& diagnostics, int fd, uid_t& owner);

}  // namespace cordwell::platform
