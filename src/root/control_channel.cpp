#include "root/mac_session.h"

#include <errno.h>
#include <unistd.h>

#include "entry/failure.h"
#include "entry/json_text.h"
#include "entry/utf8_text.h"
#include "root/devtools_relay.h"
#include "root/replies.h"
#include "session/local_socket.h"

namespace cordwell {
namespace {

constexpr size_t kLineLimit = 131072;
constexpr size_t kReadSize = 8192;

}  // namespace

void MacSession::send(const nlohmann::json& message) {
  std::string line;
  try {
    line = message.dump();
  } catch (const std::exception&) {
    fail("control-write");
  }
  line.push_back('\n');
  // The text and its newline go out under one lock, so lines never interleave.
  std::lock_guard<std::mutex> lock(writeMutex);
  if (!writeAll(controlFd, line.data(), line.size())) fail("control-write");
}

bool MacSession::readControl(std::string& pending) {
  char buffer[kReadSize];
  ssize_t n = read(controlFd, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;  // nothing consumed; the next turn reads again
  if (n <= 0) return false;
  pending.append(buffer, static_cast<size_t>(n));
  if (!isStopping()) {
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      if (newline > kLineLimit) fail("control-length");
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      handleLine(line);
      // A request that stopped the session leaves the rest of the input unhandled.
      if (isStopping()) break;
    }
  }
  if (pending.size() > kLineLimit) fail("control-length");
  return true;
}

void MacSession::handleLine(const std::string& line) {
  nlohmann::json request = parseJsonText(line);
  if (!request.is_object()) fail("control-json");
  auto id = request.find("id");
  // The reply echoes the id, so it must be a text that JSON can carry back.
  if (id == request.end() || !id->is_string() || !isValidUtf8(id->get_ref<const std::string&>())) {
    fail("request-id");
  }
  message(request);
}

void MacSession::message(const nlohmann::json& request) {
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
