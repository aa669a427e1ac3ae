#pragma once
// Which of the host's extra browser arguments may reach the browser, and the whole
// argument vector the browser is started with.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cordwell {

// True for an argument that would let the browser bypass the loopback proxy listener,
// drop or weaken its sandbox, run a program of the caller's choice for its child
// processes, or open another DevTools endpoint.
bool unsafeBrowserArgument(const std::string& argument);

// The host's "arguments" array as byte strings, in order and spelled as received.
// Fails with "string" or "utf8" (utf8()) or "unsafe-argument".
std::vector<std::string> vetBrowserArguments(const nlohmann::json& arguments);

// executable, the accepted arguments, the proxy arguments naming the listener's port,
// and "--remote-debugging-pipe" when the DevTools pipe is asked for.
std::vector<std::string> browserArgumentVector(const std::string& executable,
                                               const std::vector<std::string>& accepted,
                                               uint16_t listenerPort, bool devtoolsPipe);

}  // namespace cordwell
