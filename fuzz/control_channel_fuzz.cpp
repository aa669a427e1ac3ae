// The root agent's control channel: the input is what the host sends, followed by the
// end of input. The session reads it, answers every request it handles and stops;
// a malformed line may end it with a failure code but never with a crash.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "root/host_values.h"
#include "root/mac_session.h"
#include "session/clock.h"
#include "session/local_socket.h"

namespace {

// Reads and drops the session's replies until it hangs up, so that it never blocks on
// a full socket.
void drain(int fd) {
  char buffer[65536];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  int sessionFd = pair[0];
  int hostFd = pair[1];
  std::thread replies(drain, hostFd);

  // The record of a session whose watch agent is alive and whose browser is not launched.
  // No data pipe listens, so "init" always fails: "launch" and the threads it would
  // start, which outlive this call, stay out of reach.
  cordwell::SharedSession record{};
  record.magic = cordwell::kSharedSessionMagic;
  record.watchPid = getpid();
  record.watchBeatMs = cordwell::clockMs(true);
  record.rootBeatMs = cordwell::clockMs(true);
  {
    cordwell::MacSession session(record, sessionFd);
    if (!cordwell::writeAll(hostFd, data, size)) abort();
    shutdown(hostFd, SHUT_WR);
    try {
      session.run();
    } catch (const std::runtime_error&) {
    } catch (const cordwell::ProtocolFault&) {
    }
    session.stop("fuzz-end");
  }
  shutdown(sessionFd, SHUT_RDWR);
  replies.join();
  close(sessionFd);
  close(hostFd);
  return 0;
}
