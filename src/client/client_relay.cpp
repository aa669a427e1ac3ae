#include "client/client_relay.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "session/local_socket.h"

namespace cordwell {
namespace {

constexpr size_t kReadSize = 8192;
constexpr int kPollMs = 100;

// What one turn of an entry did to the relay.
enum class Turn { goOn, end };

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

Turn forwardHostBytes(int input, int control) {
  char buffer[kReadSize];
  ssize_t n = readSome(input, buffer);
  if (n <= 0) return Turn::end;
  return writeAll(control, buffer, static_cast<size_t>(n)) ? Turn::goOn : Turn::end;
}

// Appends what the root agent sent and writes out every line it completed.
Turn forwardRootLines(int control, int output, std::string& pending, bool& stoppedSeen) {
  char buffer[kReadSize];
  ssize_t n = readSome(control, buffer);
  if (n <= 0) return Turn::end;
  pending.append(buffer, static_cast<size_t>(n));
  size_t start = 0;
  size_t newline;
  while ((newline = pending.find('\n', start)) != std::string::npos) {
    std::string line = pending.substr(start, newline + 1 - start);
    start = newline + 1;
    if (!writeAll(output, line.data(), line.size())) {
      // The host is gone: what is still pending has nowhere to go.
      pending.clear();
      return Turn::end;
    }
    if (reportsProcessesStopped(line)) stoppedSeen = true;
  }
  pending.erase(0, start);
  return Turn::goOn;
}

}  // namespace

bool reportsProcessesStopped(const std::string& line) {
  nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
  if (!message.is_object()) return false;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string() || *type != "stopped") return false;
  auto stopped = message.find("processesStopped");
  return stopped != message.end() && stopped->is_boolean() && stopped->get<bool>();
}

bool relay(int input, int control, int output) {
  std::string pending;
  bool stoppedSeen = false;
  struct pollfd entries[2] = {{input, POLLIN, 0}, {control, POLLIN, 0}};
  for (;;) {
    int ready = poll(entries, 2, kPollMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return stoppedSeen;
    }
    if (ready == 0) continue;
    // Standard input first, then the control channel, in every turn.
    if (entries[0].revents & POLLIN) {
      if (forwardHostBytes(input, control) == Turn::end) return stoppedSeen;
    } else if (unreadableEnd(entries[0].revents)) {
      return stoppedSeen;
    }
    if (entries[1].revents & POLLIN) {
      if (forwardRootLines(control, output, pending, stoppedSeen) == Turn::end) return stoppedSeen;
    } else if (unreadableEnd(entries[1].revents)) {
      return stoppedSeen;
    }
  }
}

}  // namespace cordwell
