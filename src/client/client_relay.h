#pragma once
// The client session's relay: host bytes to the root agent as they come, the root
// agent's lines to the host only whole.
#include <string_view>

namespace cordwell {

// Relays until either side ends, fails, or the poll fails. `input` is the host's
// stream, `control` the channel to the root agent, `output` the host's side for lines.
// Returns whether a line of the root agent reported its processes stopped.
bool relay(int input, int control, int output);

// A JSON object whose "type" is "stopped" and whose "processesStopped" is JSON true.
bool reportsProcessesStopped(std::string_view line);

}  // namespace cordwell
