#pragma once
// Local stream sockets between the processes of a session.
#include <chrono>
#include <cstddef>
#include <string>

namespace cordwell {

// A connected, blocking, close-on-exec AF_UNIX stream socket. Fails with "socket",
// "socket-path" (104 bytes or longer) or "socket-connect".
int connectUnix(const std::string& path);

// The pid of the peer, after checking it runs as this process's effective user.
// Fails with "socket-peer".
int peerPid(int fd);

// Writes all `length` bytes, repeating after EINTR and partial writes, and waiting for
// room when a non-blocking descriptor has none. False on any other error, a write of 0
// bytes, or an error or hang-up while it waits.
bool writeAll(int fd, const void* data, size_t length);

// Waits until the peer of the stream socket `fd` has read everything written to it, or
// `timeout` passed; true when it has. The kernel sends no notice of that, so it looks
// every 100 microseconds.
bool waitPeerReadAll(int fd, std::chrono::milliseconds timeout);

}  // namespace cordwell
