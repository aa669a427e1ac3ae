#pragma once
// The commands that frame a session: "init" binds it to a browser executable, the
// host's upstream proxy port and the host's data pipe, and opens the loopback proxy
// listener; "status" reports everything at once. Both run with stateMutex held.
#include <nlohmann/json.hpp>

namespace cordwell {

class RootSession;

// Returns {"port": listener port}. On failure it closes the data pipe and listener
// sockets it opened, so that a repeated "init" starts afresh.
nlohmann::json initCommand(RootSession& session, const nlohmann::json& request);

// The eleven-key status object.
nlohmann::json statusCommand(RootSession& session);

}  // namespace cordwell
