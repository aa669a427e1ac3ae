#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/local_socket.h"

namespace cordwell::test {

LoopbackListener::LoopbackListener() {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed `sin_port` lets the kernel pick a free port, and getsockname then puts the chosen
  // one into `address`.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "loopback listener";
    return;
  }
  port = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() { close(fd); }

int LoopbackListener::acceptWithin(int timeoutMs) {
  struct pollfd waiting = {fd, POLLIN, 0};
  if (poll(&waiting, 1, timeoutMs) != 1) return -1;
  return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// The zero timeout makes this a check without waiting, and the connection stays queued for a later
// accept.
bool LoopbackListener::pending() {
  struct pollfd waiting = {fd, POLLIN, 0};
  return poll(&waiting, 1, 0) == 1;
}

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

EndlessSource::EndlessSource(LoopbackListener& listener) {
  worker = std::thread([this, &listener] {
    fd = listener.acceptWithin(20000);
    std::string chunk(65536, 'd');
    while (fd >= 0 && writeAll(fd, chunk.data(), chunk.size())) sent += chunk.size();
  });
}

EndlessSource::~EndlessSource() {
  // The join comes first because the worker sets `fd`. It returns only once the accept has timed
  // out or a write has failed, so a peer that stays connected without reading can hold it up.
  worker.join();
  if (fd >= 0) close(fd);
}

}  // namespace cordwell::test
