/*
 * Runs the listening end of the data pipe in a forked child under another uid and starts the
 * session under test for a user. The child accepts one connection and copies its bytes into a
 * pipe. In the parent, `read` and `message` both draw from that pipe through the shared `pending`
 * buffer, so bytes one leaves behind go to the next call of either.
 */
#include "support/user_host.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/local_socket.h"
#include "support/namespace_refusal.h"

namespace cordwell::test {
namespace {

// Clamped at 0 because poll takes a negative timeout as no limit: a deadline 5 ms past would give
// -5 and block.
int remainingMs(UserDataPipe::Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for more bytes and appends them to `pending`; false at the end, on an error
// or once the deadline has passed.
bool readMore(int fd, std::string& pending, UserDataPipe::Deadline deadline) {
  pollfd wait{fd, POLLIN, 0};
  if (poll(&wait, 1, remainingMs(deadline)) <= 0) return false;
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  pending.append(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace

UserDataPipe::~UserDataPipe() {
  // After a failed fork `child` is -1, and kill(-1) would signal every process it may reach.
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  if (bytes >= 0) close(bytes);
}

bool UserDataPipe::start(const std::string& path, uid_t uid, gid_t gid) {
  int ready[2], out[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  child = fork();
  if (child == 0) {
    // Only the two pipe ends: a copy of another session's standard input kept here would
    // hold that session open after its host has closed it.
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != ready[1] && fd != out[1]) close(fd);
    }
    // Groups go first, since giving up the root uid also gives up the right to change them.
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0) _exit(1);
    char one = 1;
    // Sent only after listen, so a client can connect as soon as `start` returns true.
    if (write(ready[1], &one, 1) != 1) _exit(1);
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !writeAll(out[1], buffer, static_cast<size_t>(n))) _exit(0);
    }
  }
  // With its own write end open, the parent would never see the end of `ready` if the child exits
  // early, and the read below would hang.
  close(ready[1]);
  close(out[1]);
  bytes = out[0];
  char one = 0;
  bool listening = child > 0 && ::read(ready[0], &one, 1) == 1;
  close(ready[0]);
  return listening;
}

std::string UserDataPipe::read(size_t count, Deadline deadline) {
  while (pending.size() < count && readMore(bytes, pending, deadline)) {
  }
  // With "abcdef" pending and a count of 4, this returns "abcd" and keeps "ef"; at the deadline it
  // may return less.
  std::string taken = pending.substr(0, std::min(count, pending.size()));
  pending.erase(0, taken.size());
  return taken;
}

std::optional<nlohmann::json> UserDataPipe::message(Deadline deadline) {
  for (;;) {
    size_t end = pending.find('\0');
    if (end != std::string::npos) {
      std::string text = pending.substr(0, end);
      pending.erase(0, end + 1);
      return nlohmann::json::parse(text, nullptr, false);
    }
    // An unfinished message stays in `pending` for a later call.
    if (!readMore(bytes, pending, deadline)) return std::nullopt;
  }
}

HostedSession startDelegatedSession(const std::string& user, bool refuseNamespaces,
                                    const std::string& binary) {
  std::string path = binary.empty() ? CORDWELL_BINARY : binary;
  return startHosted([user, refuseNamespaces, path] {
    if (refuseNamespaces && !refuseNetworkNamespaces()) return 126;
    execl(CORDWELL_DELEGATE_CGROUP, CORDWELL_DELEGATE_CGROUP, user.c_str(), path.c_str(), "--test-session",
          static_cast<char*>(nullptr));
    // Reached only when execl fails.
    return 127;
  });
}

}  // namespace cordwell::test
