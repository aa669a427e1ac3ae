#pragma once
// The client session's relay: host bytes to the root agent as they come, the root
// agent's lines to the host only whole.
#include <string_view>

namespace cordwell {

// Relays until either side ends, fails, or the poll fails. `input` is the host's
// stream, `control` the channel to the root agent, `output` the host's side for lines;
// `hostProcess`, a pidfd of the host (or -1), ends the relay once the host has exited:
// its pipes may outlive it in another process, which is not the host.
// Returns whether a line of the root agent reported its processes stopped.
bool relay(int input, int control, int output, int hostProcess = -1);

// A JSON object whose "type" is "stopped" and whose "processesStopped" is JSON true.
bool reportsProcessesStopped(std::string_view line);

}  // namespace cordwell
