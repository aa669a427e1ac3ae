#pragma once
// The commands that keep the session on a short leash: "ticket" and "grant" keep a
// lease alive, "network" opens and closes the proxy gate, "phase" reports progress.
// Each runs with stateMutex held and fails with a runtime error.
#include <nlohmann/json.hpp>

namespace cordwell {

class MacSession;

nlohmann::json ticketCommand(MacSession& session);
nlohmann::json grantCommand(MacSession& session, const nlohmann::json& request);
nlohmann::json networkCommand(MacSession& session, const nlohmann::json& request);
nlohmann::json phaseCommand(MacSession& session, const nlohmann::json& request);

}  // namespace cordwell
