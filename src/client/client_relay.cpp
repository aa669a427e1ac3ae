#include "client/client_relay.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "session/outgoing_bytes.h"

namespace cordwell {
namespace {

constexpr size_t kReadSize = 8192;
constexpr int kPollMs = 100;
// Lines for the host beyond this stop the reading of the root agent until the host has
// taken them; the root agent then holds its own replies and stops reading requests.
constexpr size_t kHostOutputLimit = 262144;
// How long the end of the relay waits for a host that takes none of the lines still
// owed to it.
constexpr int kFinalWriteStallMs = 2000;

ssize_t readSome(int fd, char* buffer) {
  ssize_t n;
  do {
    n = read(fd, buffer, kReadSize);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool unreadableEnd(short revents) {
  return (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

struct Relay {
  int input;
  int control;
  int output;
  OutgoingBytes toRoot;  // one read of the host's bytes at most
  OutgoingBytes toHost;  // whole lines of the root agent
  std::string pending;   // the root agent's bytes after the last newline
  // Where the host's stream ends once the stop report is written; 0 while none came.
  uint64_t stopReportEnd = 0;
  // The root agent hung up while its lines were not being read: they still are, but
  // nothing more is written to it.
  bool rootHungUp = false;

  // Reads once from the host and writes what the control socket takes now. False when
  // the relay ends.
  bool forwardHostBytes() {
    char buffer[kReadSize];
    ssize_t n = readSome(input, buffer);
    if (n <= 0) return false;
    toRoot.bytes.append(buffer, static_cast<size_t>(n));
    return flushWithoutWaiting(control, toRoot);
  }

  // Reads once from the root agent and queues every line it completed for the host.
  bool forwardRootLines() {
    char buffer[kReadSize];
    ssize_t n = readSome(control, buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    size_t newline;
    while ((newline = pending.find('\n', start)) != std::string::npos) {
      std::string_view line(pending.data() + start, newline + 1 - start);
      toHost.bytes.append(line);
      if (reportsProcessesStopped(line)) stopReportEnd = toHost.end();
      start = newline + 1;
    }
    pending.erase(0, start);
    return flushWithoutWaiting(output, toHost);
  }

  bool stopReportWritten() const { return stopReportEnd != 0 && toHost.written >= stopReportEnd; }
};

}  // namespace

bool reportsProcessesStopped(std::string_view line) {
  // A NUL is valid nowhere in a JSON text; a parser that stops at it would judge only
  // what precedes it.
  if (line.find('\0') != std::string_view::npos) return false;
  nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
  if (!message.is_object()) return false;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string() || *type != "stopped") return false;
  auto stopped = message.find("processesStopped");
  return stopped != message.end() && stopped->is_boolean() && stopped->get<bool>();
}

bool relay(int input, int control, int output, int hostProcess) {
  Relay r{input, control, output, {}, {}, {}, 0, false};
  for (;;) {
    // The host's input is read only once its last read went out whole, and the root
    // agent only while the host has not fallen too far behind; a descriptor with nothing
    // to do this turn is left out of the poll.
    bool readHost = r.toRoot.waiting() == 0;
    bool readRoot = r.toHost.waiting() < kHostOutputLimit;
    bool writeRoot = r.toRoot.waiting() > 0 && !r.rootHungUp;
    short controlEvents = (readRoot ? POLLIN : 0) | (writeRoot ? POLLOUT : 0);
    struct pollfd entries[4] = {
        {readHost ? input : -1, POLLIN, 0},
        {controlEvents != 0 ? control : -1, controlEvents, 0},
        {r.toHost.waiting() > 0 ? output : -1, POLLOUT, 0},
        {hostProcess, POLLIN, 0},
    };
    int ready = poll(entries, 4, kPollMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    // The host is gone: whatever still writes to its pipes speaks for nobody.
    if (entries[3].revents != 0) break;
    // Standard input first, then the control channel, in every turn.
    if (entries[0].revents & POLLIN) {
      if (!r.forwardHostBytes()) break;
    } else if (unreadableEnd(entries[0].revents)) {
      break;
    }
    short controlState = entries[1].revents;
    if (controlState & POLLIN) {
      if (!r.forwardRootLines()) break;
    } else if (unreadableEnd(controlState)) {
      // Lines left unread for the host's sake are still read before the end.
      if (readRoot) break;
      r.rootHungUp = true;
    }
    if ((controlState & POLLOUT) && !unreadableEnd(controlState)) {
      if (!flushWithoutWaiting(control, r.toRoot)) break;
    }
    if (entries[2].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) {
      if (!flushWithoutWaiting(output, r.toHost)) break;
    }
  }
  // Lines already taken from the root agent are the host's, unless its side failed.
  if (!r.toHost.failed) flushWaiting(output, r.toHost, kFinalWriteStallMs);
  return r.stopReportWritten();
}

}  // namespace cordwell
