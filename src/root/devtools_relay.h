#pragma once
// The DevTools relay between the host and a browser launched with the DevTools pipe:
// "cdp-write" chunks go to the browser one at a time through the session's serial
// queue, each answered on its own; the browser's output is copied byte for byte to the
// host's data pipe by a thread of its own.
#include <nlohmann/json.hpp>

namespace cordwell {

class MacSession;

// Largest decoded chunk of one "cdp-write" request.
inline constexpr size_t kDevtoolsChunkLimit = 32768;

// Checks one "cdp-write" request and queues its write; returns at once. A "data" that is
// missing, not base64 or longer than the limit once decoded fails with "cdp-chunk",
// which is a protocol fault, not a command failure.
void queueDevtoolsWrite(MacSession& session, const nlohmann::json& request);

// Starts the detached thread that copies the browser's DevTools output to the data
// pipe until either ends, then sends {"type": "cdp-closed"}. cdpReadFd and dataFd must
// be set before.
void startBrowserOutputRelay(MacSession& session);

// Waits up to `limitMs` for a running browser-output thread to have sent its
// "cdp-closed". A browser that ended on its own has ended its output too, so its
// "cdp-closed" then leaves before the stop that its end causes.
void awaitBrowserOutputEnd(MacSession& session, int limitMs);

}  // namespace cordwell
