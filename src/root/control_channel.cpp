#include "root/root_session.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/failure.h"
#include "base/json_text.h"
#include "base/utf8_text.h"
#include "root/devtools_relay.h"
#include "root/replies.h"
#include "session/supervision_limits.h"

namespace cordwell {
namespace {

constexpr size_t kLineLimit = 131072;
constexpr size_t kReadSize = 8192;
// How long a writer other than the run loop waits for room before it looks again.
constexpr int kWriterWaitMs = 20;

}  // namespace

void RootSession::send(const nlohmann::json& message) {
  std::string line;
  try {
    line = message.dump();
  } catch (const std::exception&) {
    fail("control-write");
  }
  line.push_back('\n');
  uint64_t lineEnd;
  {
    // The line joins the outgoing bytes whole under one lock, so lines never
    // interleave; what the socket does not take now goes out on a later turn.
    std::lock_guard<std::mutex> lock(writeMutex);
    if (outgoing.failed) fail("control-write");
    outgoing.bytes += line;
    if (!flushWithoutWaiting(controlFd, outgoing)) fail("control-write");
    lineEnd = outgoing.end();
    if (outgoing.written >= lineEnd || std::this_thread::get_id() == loopThread.load()) return;
  }
  // Any other thread waits until its line is out, as it would in a blocking write, but
  // without the lock, so the run loop keeps its turns and its reading meanwhile.
  for (;;) {
    struct pollfd control = {controlFd, POLLOUT, 0};
    poll(&control, 1, kWriterWaitMs);
    std::lock_guard<std::mutex> lock(writeMutex);
    if (!flushWithoutWaiting(controlFd, outgoing)) fail("control-write");
    if (outgoing.written >= lineEnd) return;
  }
}

size_t RootSession::outgoingWaiting() {
  std::lock_guard<std::mutex> lock(writeMutex);
  return outgoing.waiting();
}

void RootSession::flushControl() {
  std::lock_guard<std::mutex> lock(writeMutex);
  if (!flushWithoutWaiting(controlFd, outgoing)) fail("control-write");
}

bool RootSession::drainControl() {
  std::lock_guard<std::mutex> lock(writeMutex);
  return flushWaiting(controlFd, outgoing, static_cast<int>(kHeartbeatLimitMs));
}

bool RootSession::readControl(std::string& pending) {
  char buffer[kReadSize];
  ssize_t n = read(controlFd, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;  // nothing consumed; the next turn reads again
  if (n <= 0) return false;
  pending.append(buffer, static_cast<size_t>(n));
  return true;
}

void RootSession::handleLines(std::string& pending) {
  size_t start = 0;
  size_t newline;
  while (!isStopping() && outgoingWaiting() < kOutgoingLimit &&
         (newline = pending.find('\n', start)) != std::string::npos) {
    size_t length = newline - start;
    if (length > kLineLimit) fail("control-length");
    // A line is one JSON text and nothing more: a NUL is valid nowhere in one, and a
    // parser that stops at it would take what precedes it for the whole line.
    if (std::memchr(pending.data() + start, '\0', length) != nullptr) fail("control-json");
    std::string line = pending.substr(start, length);
    start = newline + 1;
    handleLine(line);
  }
  pending.erase(0, start);
  if (pending.size() > kLineLimit && pending.find('\n') == std::string::npos) {
    fail("control-length");
  }
}

void RootSession::handleLine(const std::string& line) {
  nlohmann::json request = parseJsonText(line);
  if (!request.is_object()) fail("control-json");
  auto id = request.find("id");
  // The reply echoes the id, so it must be a text that JSON can carry back.
  if (id == request.end() || !id->is_string() || !isValidUtf8(id->get_ref<const std::string&>())) {
    fail("request-id");
  }
  message(request);
}

void RootSession::message(const nlohmann::json& request) {
  // DevTools writes are answered by their queued job, in their own order.
  auto command = request.find("command");
  if (command != request.end() && *command == "cdp-write") return queueDevtoolsWrite(*this, request);
  const nlohmann::json& id = request.at("id");
  try {
    nlohmann::json result = dispatch(request);
    send(successReply(id, result));
  } catch (const std::exception& failure) {
    send(failureReply(id, failure.what()));
  }
}

}  // namespace cordwell
