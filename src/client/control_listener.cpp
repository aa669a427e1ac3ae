/*
 * Builds the session's control socket in a fixed order (create, check path, bind, restrict,
 * listen) and hands the caller the descriptor to own.
 */
#include "client/control_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/failure.h"

namespace cordwell {
namespace {

// The agents connect with the same limit: 103 bytes of path and the terminating zero.
constexpr size_t kLongestSocketPath = 103;

}  // namespace

int listenControl(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("control-listen");
  // Closes only the descriptor: a socket file that bind already created stays at the path.
  auto refuse = [fd](const char* code) {
    close(fd);
    fail(code);
  };
  if (path.size() > kLongestSocketPath) refuse("socket-path");
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    refuse("control-bind");
  }
  // Runs before listen, because until then connects are refused, so none gets in under the umask's
  // wider mode.
  if (chmod(path.c_str(), 0600) != 0) refuse("control-bind");
  if (listen(fd, 4) != 0) refuse("control-bind");
  return fd;
}

}  // namespace cordwell
