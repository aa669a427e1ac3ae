// The root agent's control channel: the input is what the host sends, followed by the
// end of input. The session reads it, answers every request it handles and stops;
// a malformed line may end it with a failure code but never with a crash. Every line
// it writes is one whole JSON object, and a line holding a NUL ends the session before
// anything after it is answered.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/host_values.h"
#include "base/local_socket.h"
#include "root/root_session.h"

namespace {

// Reads the session's lines until it hangs up, so that it never waits on a full socket;
// the count of replies (lines with an "id"). Aborts on a line that is not one JSON
// object.
size_t drain(int fd) {
  std::string received;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
  size_t replies = 0;
  size_t start = 0;
  size_t newline;
  while ((newline = received.find('\n', start)) != std::string::npos) {
    nlohmann::json line = nlohmann::json::parse(received.begin() + static_cast<long>(start),
                                                received.begin() + static_cast<long>(newline),
                                                nullptr, false);
    if (!line.is_object()) abort();
    if (line.contains("id")) ++replies;
    start = newline + 1;
  }
  if (start != received.size()) abort();
  return replies;
}

// The number of whole lines before the first one that holds a NUL; SIZE_MAX when none.
size_t linesBeforeNul(const uint8_t* data, size_t size) {
  size_t lines = 0;
  bool nul = false;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') nul = true;
    if (data[i] != '\n') continue;
    if (nul) return lines;
    ++lines;
  }
  return SIZE_MAX;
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
  size_t replies = 0;
  std::thread reader([&replies, hostFd] { replies = drain(hostFd); });

  // The record of a session whose watch agent is alive and whose browser is not launched.
  // No data pipe listens, so "init" always fails: "launch" and the threads it would
  // start, which outlive this call, stay out of reach.
  cordwell::SharedSession record{};
  record.magic = cordwell::kSharedSessionMagic;
  record.watchPid = getpid();
  record.watchBeatMs = cordwell::clockMs(true);
  record.rootBeatMs = cordwell::clockMs(true);
  {
    cordwell::RootSession session(record, sessionFd);
    // Written while the session reads, as a host writes a burst.
    std::thread writer([data, size, hostFd] {
      cordwell::writeAll(hostFd, data, size);
      shutdown(hostFd, SHUT_WR);
    });
    try {
      session.run();
    } catch (const std::runtime_error&) {
    } catch (const cordwell::ProtocolFault&) {
    }
    session.stop("fuzz-end");
    // A session that ended early leaves the rest unread: the writer's last writes fail.
    shutdown(sessionFd, SHUT_RD);
    writer.join();
  }
  shutdown(sessionFd, SHUT_RDWR);
  reader.join();
  if (replies > linesBeforeNul(data, size)) abort();
  close(sessionFd);
  close(hostFd);
  return 0;
}
