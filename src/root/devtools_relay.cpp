#include "root/devtools_relay.h"

#include <errno.h>
#include <unistd.h>

#include <thread>

#include "entry/failure.h"
#include "platform/base64.h"
#include "root/mac_session.h"
#include "session/local_socket.h"

namespace cordwell {
namespace {

// One queued chunk: where the browser may be written to is decided when the job runs,
// not when it was queued, so a lease that lapsed meanwhile is honoured.
void writeChunk(MacSession& session, const std::vector<uint8_t>& chunk, const nlohmann::json& id) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(session.stateMutex);
    if (session.launched && session.active()) fd = session.cdpWriteFd;
  }
  // The write itself runs without the lock: a browser that stops reading holds up only
  // this queue.
  nlohmann::json reply;
  if (fd >= 0 && writeAll(fd, chunk.data(), chunk.size())) {
    reply = {{"id", id}, {"ok", true}, {"result", {{"written", chunk.size()}}}};
  } else {
    reply = {{"id", id}, {"ok", false}, {"code", "cdp-unavailable"}};
  }
  try {
    session.send(reply);
  } catch (const std::exception&) {
    // The host is gone; the session's own checks will notice.
  }
}

void relayBrowserOutput(MacSession& session) {
  char buffer[kDevtoolsChunkLimit];
  for (;;) {
    ssize_t n = read(session.cdpReadFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!writeAll(session.dataFd, buffer, static_cast<size_t>(n))) break;
  }
  try {
    session.send({{"type", "cdp-closed"}});
  } catch (const std::exception&) {
  }
}

}  // namespace

void queueDevtoolsWrite(MacSession& session, const nlohmann::json& request) {
  auto data = request.find("data");
  if (data == request.end() || !data->is_string()) fail("cdp-chunk");
  std::optional<std::vector<uint8_t>> chunk = platform::base64Decode(data->get_ref<const std::string&>());
  if (!chunk || chunk->size() > kDevtoolsChunkLimit) fail("cdp-chunk");
  session.cdpQueue.async([&session, chunk = std::move(*chunk), id = request.at("id")] {
    writeChunk(session, chunk, id);
  });
}

void startBrowserOutputRelay(MacSession& session) {
  std::thread([&session] { relayBrowserOutput(session); }).detach();
}

}  // namespace cordwell
