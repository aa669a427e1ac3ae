#pragma once
// The DevTools relay between the host and a browser launched with the DevTools pipe:
// "cdp-write" chunks go to the browser one at a time through the session's serial
// queue, each answered on its own; the browser's output is copied byte for byte to the
// host's data pipe by a thread of its own.
#include <nlohmann/json.hpp>

namespace cordwell {

class RootSession;

// Largest decoded chunk of one "cdp-write" request.
inline constexpr size_t kDevtoolsChunkLimit = 32768;

// Bytes of "cdp-write" chunks waiting for a browser that does not read its DevTools
// input, beyond which a chunk is refused. A reading browser takes its input as fast as it
// comes, so only a browser that stopped reading (stuck, or hostile) lets chunks pile up:
// the bound caps the root agent's memory for it at a size that no burst of a live
// browser's messages reaches (512 full chunks, far above the largest DevTools commands
// hosts send), while staying small beside the browser's own memory.
inline constexpr size_t kDevtoolsQueueLimit = 16 * 1024 * 1024;

// Checks one "cdp-write" request and queues its write; returns at once. A "data" that is
// missing, not base64 or longer than the limit once decoded fails with "cdp-chunk",
// which is a protocol fault, not a command failure. A chunk that would take the bytes
// waiting for the browser past kDevtoolsQueueLimit is not written: it is answered, in
// its turn among the "cdp-write" replies, with the failure "cdp-queue-full", and the
// session goes on.
void queueDevtoolsWrite(RootSession& session, const nlohmann::json& request);

// Starts the detached thread that copies the browser's DevTools output to the data
// pipe until either ends, then sends {"type": "cdp-closed"}. cdpReadFd and dataFd must
// be set before.
void startBrowserOutputRelay(RootSession& session);

// Waits up to `limitMs` for a running browser-output thread to have sent its
// "cdp-closed". A browser that ended on its own has ended its output too, so its
// "cdp-closed" then leaves before the stop that its end causes.
void awaitBrowserOutputEnd(RootSession& session, int limitMs);

}  // namespace cordwell
