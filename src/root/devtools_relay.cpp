#include "root/devtools_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/failure.h"
#include "platform/text/base64.h"
#include "root/root_session.h"
#include "root/replies.h"
#include "base/local_socket.h"

namespace cordwell {
namespace {

// Bytes asked of one splice: more than the browser's pipe holds, so each takes all there is.
constexpr size_t kOutputBatch = size_t{1} << 20;
// The send buffer asked for the data pipe; the system caps it at its own maximum.
constexpr int kDataSendBytes = 4 << 20;

// The browser's end of the DevTools input when the session may write to it now; -1
// otherwise. Decided when the chunk is written, not when it was queued, so a lease that
// lapsed meanwhile is honoured.
int browserInput(RootSession& session) {
  std::lock_guard<std::mutex> lock(session.stateMutex);
  return session.launched && session.active() ? session.cdpWriteFd : -1;
}

void answer(RootSession& session, const nlohmann::json& id, bool written, size_t length) {
  nlohmann::json reply;
  if (written) {
    reply = {{"id", id}, {"ok", true}, {"result", {{"written", length}}}};
  } else {
    reply = {{"id", id}, {"ok", false}, {"code", "cdp-unavailable"}};
  }
  try {
    session.send(reply);
  } catch (const std::exception&) {
    // The host is gone; the session's own checks will notice.
  }
}

// A chunk refused because too much already waits for the browser.
void answerRefused(RootSession& session, const nlohmann::json& id) {
  try {
    session.send(failureReply(id, "cdp-queue-full"));
  } catch (const std::exception&) {
  }
}

// One queued chunk, from byte `offset` on (what came before is already written).
void writeChunk(RootSession& session, const std::vector<uint8_t>& chunk, size_t offset,
                const nlohmann::json& id) {
  int fd = browserInput(session);
  // The write itself runs without the lock: a browser that stops reading holds up only
  // this queue.
  bool written = fd >= 0 && writeAll(fd, chunk.data() + offset, chunk.size() - offset);
  answer(session, id, written, chunk.size());
}

// With no write queued or running, a chunk goes to the browser at once from the
// reading thread, as far as the pipe takes it without waiting: one thread fewer to
// wake for each message. True once the chunk is answered; otherwise the queue takes
// the chunk from `offset` on.
bool writeAtOnce(RootSession& session, const std::vector<uint8_t>& chunk, const nlohmann::json& id,
                 size_t& offset) {
  if (!session.cdpQueue.idle()) return false;
  int fd = browserInput(session);
  // The session's end of the pipe is its own and non-blocking: a full pipe takes part of
  // the chunk or none, and the queue waits for room with the rest.
  while (fd >= 0 && offset < chunk.size()) {
    ssize_t n = write(fd, chunk.data() + offset, chunk.size() - offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      fd = -1;
      break;
    }
    offset += static_cast<size_t>(n);
  }
  if (fd >= 0 && offset < chunk.size()) return false;
  answer(session, id, fd >= 0, chunk.size());
  return true;
}

// The browser's output as it comes, for a kernel that cannot splice between these two.
void copyBrowserOutput(RootSession& session) {
  char buffer[kDevtoolsChunkLimit];
  for (;;) {
    ssize_t n = read(session.cdpReadFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!writeAll(session.dataFd, buffer, static_cast<size_t>(n))) break;
  }
}

// Waits until `fd` is ready for `events`; false when it failed or was hung up on first.
bool awaitReady(int fd, short events) {
  for (;;) {
    struct pollfd entry = {fd, events, 0};
    int ready = poll(&entry, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    // A hung-up pipe may still hold bytes: the splice that follows takes them, then
    // reads the end.
    if ((entry.revents & events) != 0) return true;
    return (entry.revents & (POLLERR | POLLNVAL)) == 0 && (entry.revents & POLLHUP) != 0 &&
           events == POLLIN;
  }
}

// Moves the browser's output into the data pipe inside the kernel: the pages the browser
// filled go to the host's socket as they are, never copied through this process, so the
// relay costs the host about what reading the browser's pipe directly would. Neither end
// is waited on inside the splice (a splice that waits for the host holds the browser's
// pipe locked, and a browser writing to it could then not even be killed): each is
// waited for with poll instead. False when the kernel cannot splice these two, before
// any byte has moved.
bool spliceBrowserOutput(RootSession& session) {
  bool moved = false;
  for (;;) {
    ssize_t n = splice(session.cdpReadFd, nullptr, session.dataFd, nullptr, kOutputBatch,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      moved = true;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EINVAL && !moved) return false;
    if (errno != EAGAIN) return true;
    // Either the pipe is empty or the socket is full: wait for both to be ready.
    if (!awaitReady(session.cdpReadFd, POLLIN) || !awaitReady(session.dataFd, POLLOUT)) return true;
  }
}

void relayBrowserOutput(RootSession& session) {
  // Room for a few megabytes on their way to the host (as far as the system allows),
  // so that the host takes a burst in few reads and this thread wakes rarely.
  setsockopt(session.dataFd, SOL_SOCKET, SO_SNDBUF, &kDataSendBytes, sizeof kDataSendBytes);
  // The data pipe is this thread's alone once the browser runs: non-blocking for the
  // splice, which still waits for room through poll, as writeAll does.
  int flags = fcntl(session.dataFd, F_GETFL);
  if (flags < 0 || fcntl(session.dataFd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      !spliceBrowserOutput(session)) {
    copyBrowserOutput(session);
  }
  try {
    session.send({{"type", "cdp-closed"}});
  } catch (const std::exception&) {
  }
  std::lock_guard<std::mutex> lock(session.outputEndMutex);
  session.outputRelayEnded = true;
  session.outputEnd.notify_all();
}

}  // namespace

void queueDevtoolsWrite(RootSession& session, const nlohmann::json& request) {
  auto data = request.find("data");
  if (data == request.end() || !data->is_string()) fail("cdp-chunk");
  std::optional<std::vector<uint8_t>> chunk = platform::base64Decode(data->get_ref<const std::string&>());
  if (!chunk || chunk->size() > kDevtoolsChunkLimit) fail("cdp-chunk");
  const nlohmann::json& id = request.at("id");
  size_t offset = 0;
  if (writeAtOnce(session, *chunk, id, offset)) return;
  // Only this thread adds to the count (the queue's worker only takes away), so the
  // bound holds without a lock. The refusal is queued too, to keep the replies' order.
  const size_t waiting = chunk->size() - offset;
  if (session.cdpQueuedBytes.load() + waiting > kDevtoolsQueueLimit) {
    session.cdpQueue.async([&session, id] { answerRefused(session, id); });
    return;
  }
  session.cdpQueuedBytes.fetch_add(waiting);
  session.cdpQueue.async([&session, chunk = std::move(*chunk), offset, id, waiting] {
    writeChunk(session, chunk, offset, id);
    session.cdpQueuedBytes.fetch_sub(waiting);
  });
}

void startBrowserOutputRelay(RootSession& session) {
  {
    std::lock_guard<std::mutex> lock(session.outputEndMutex);
    session.outputRelayStarted = true;
  }
  std::thread([&session] { relayBrowserOutput(session); }).detach();
}

void awaitBrowserOutputEnd(RootSession& session, int limitMs) {
  std::unique_lock<std::mutex> lock(session.outputEndMutex);
  if (!session.outputRelayStarted) return;
  session.outputEnd.wait_for(lock, std::chrono::milliseconds(limitMs),
                             [&session] { return session.outputRelayEnded; });
}

}  // namespace cordwell
