/*
 * Runs the Unix socket helpers against real kernel sockets: connecting by path, asking who the
 * peer is, and writing a whole buffer. The connection tests set up a listener in a scratch
 * directory, then check either the connected descriptor or the failure code. The write tests use a
 * socket pair, or an invalid descriptor where no write may happen.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/local_socket.h"
#include "support/failure_code.h"
#include "support/temp_dir.h"

namespace cordwell {
namespace {

using test::openDescriptorCount;
using test::TempDir;

// Returns a listening descriptor that the caller closes, or -1 with nothing left open. The copy
// includes the terminating zero and has no length check, so the path must fit sun_path, 108 bytes
// on Linux; the 200-byte path below goes to connectUnix only.
int listenAt(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string failureOf(const std::string& path) {
  // A connection that succeeds against expectation is closed at once, so it does not disturb the
  // descriptor counts.
  return test::failureCode([&] { close(connectUnix(path)); });
}

// A socket path of exactly `length` bytes inside `dir`.
std::string pathOfLength(const TempDir& dir, size_t length) {
  // The length must not be below the size of this prefix: the subtraction is unsigned and would
  // wrap to a huge count.
  std::string path = dir / "";
  path.append(length - path.size(), 's');
  return path;
}

TEST(LocalSocket, ConnectsToA103BytePathAndSeesItsOwnPid) {
  TempDir dir;
  std::string path = pathOfLength(dir, 103);
  int listener = listenAt(path);
  ASSERT_GE(listener, 0);
  // The connection completes against the listen backlog, so one thread can connect first and
  // accept afterwards. Both ends then belong to this process, which is why both peer pids are its
  // own.
  int client = connectUnix(path);
  ASSERT_GE(client, 0);
  EXPECT_NE(fcntl(client, F_GETFD) & FD_CLOEXEC, 0);
  int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(peerPid(client), getpid());
  EXPECT_EQ(peerPid(accepted), getpid());
  close(accepted);
  close(client);
  close(listener);
}

TEST(LocalSocket, RefusedConnectionsLeaveNoDescriptorOpen) {
  TempDir dir;
  std::string longPath = pathOfLength(dir, 104);
  int listener = listenAt(longPath);  // the kernel would take it: the limit is ours
  ASSERT_GE(listener, 0);
  std::string notListening = dir / "nothing.sock";
  int stale = listenAt(notListening);
  close(stale);  // the socket file stays, with nobody listening

  struct Case {
    std::string path;
    const char* code;
  };
  const Case cases[] = {
      {longPath, "socket-path"},
      {pathOfLength(dir, 200), "socket-path"},
      {notListening, "socket-connect"},
      {dir / "missing.sock", "socket-connect"},
      {dir.path(), "socket-connect"},
  };
  // Counted with the listener already open and the stale one closed, so a difference can come only
  // from a failed connect.
  int before = openDescriptorCount();
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf(c.path), c.code) << c.path.size() << " " << c.path;
    EXPECT_EQ(openDescriptorCount(), before) << c.path;
  }
  close(listener);
}

TEST(LocalSocket, RefusesAPeerOfAnotherUser) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  std::string path = dir / "other.sock";
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  // Picks an id that differs from the test's own even when the test itself runs as 65534.
  uid_t other = geteuid() == 65534 ? 65533 : 65534;
  pid_t child = fork();
  if (child == 0) {
    // The groups change first: once the user id is no longer root's, the process may not change
    // them.
    if (setresgid(other, other, other) != 0 || setresuid(other, other, other) != 0) _exit(3);
    int listener = listenAt(path);
    if (listener < 0) _exit(4);
    char byte = 1;
    // Sent only after listen, so the parent cannot connect too early.
    if (write(ready[1], &byte, 1) != 1) _exit(5);
    int accepted = accept(listener, nullptr, nullptr);
    char buffer;
    // Holds the connection open until the parent closes its end, so the peer is still there when
    // it is examined.
    while (read(accepted, &buffer, 1) > 0) {
    }
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that exits early shows up as end of
  // file instead of a read that blocks forever.
  close(ready[1]);
  char byte = 0;
  ssize_t n;
  while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  if (n != 1) {
    int status = 0;
    waitpid(child, &status, 0);
    GTEST_SKIP() << "cannot run a listener as another user here (status "
                 << WEXITSTATUS(status) << ")";
  }
  int fd = connectUnix(path);
  EXPECT_EQ(test::failureCode([&] { peerPid(fd); }), "socket-peer");
  close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LocalSocket, WriteAllOfNothingWritesNothing) {
  // An invalid descriptor proves that no write was even tried.
  EXPECT_TRUE(writeAll(-1, nullptr, 0));
  EXPECT_FALSE(writeAll(-1, "x", 1));
}

TEST(LocalSocket, WriteAllDeliversEveryByteThroughPartialWrites) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // 4 MiB is far more than a socket buffer holds by default, so the write can finish only while
  // the other thread keeps reading.
  std::vector<char> data(4 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  std::vector<char> received;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(pair[1], buffer, sizeof buffer)) > 0) received.insert(received.end(), buffer, buffer + n);
  });
  EXPECT_TRUE(writeAll(pair[0], data.data(), data.size()));
  // Closing the write end gives the reader its end of file; joining before this would hang.
  close(pair[0]);
  reader.join();
  close(pair[1]);
  EXPECT_TRUE(received == data);
}

TEST(LocalSocket, WriteAllToAClosedPeerFailsWithoutASignal) {
  // Every mode of the program ignores SIGPIPE; the routine relies on that.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  close(pair[1]);
  errno = 0;
  EXPECT_FALSE(writeAll(pair[0], "proof", 5));
  EXPECT_EQ(errno, EPIPE);
  close(pair[0]);
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace cordwell
