/*
 * Splits a byte stream into newline-terminated JSON values, one per call. Bytes read beyond a
 * newline stay in the caller's `pending`, so the same string must go with the same descriptor on
 * each call.
 */
#include "support/json_lines.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace cordwell::test {

std::optional<nlohmann::json> nextJsonLine(int fd, std::string& pending, int timeoutMs) {
  // One deadline covers the whole call: each pass polls only for the time left, so a peer that
  // trickles bytes without a newline cannot prolong the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t newline = pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return nlohmann::json::parse(line);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    struct pollfd input = {fd, POLLIN, 0};
    int ready = poll(&input, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace cordwell::test
