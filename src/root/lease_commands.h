#pragma once
// The commands that keep the session on a short leash: "ticket" and "grant" keep a
// lease alive, "network" opens and closes the proxy gate, "phase" reports progress.
// Each runs with stateMutex held and fails with a runtime error.
#include <nlohmann/json.hpp>

namespace cordwell {

class RootSession;

nlohmann::json ticketCommand(RootSession& session);
nlohmann::json grantCommand(RootSession& session, const nlohmann::json& request);
nlohmann::json networkCommand(RootSession& session, const nlohmann::json& request);
nlohmann::json phaseCommand(RootSession& session, const nlohmann::json& request);

}  // namespace cordwell
