#pragma once
// The shapes of the root agent's replies on the control channel.
#include <string>

#include <nlohmann/json.hpp>

namespace cordwell {

// {"id": id, "ok": true, "result": result}
nlohmann::json successReply(const nlohmann::json& id, const nlohmann::json& result);

// {"id": id, "ok": false, "code": "MAC_GUARD_REJECTED", "detail": failureDetail(text)}
nlohmann::json failureReply(const nlohmann::json& id, const std::string& text);

// The failure text itself when it is 1 to 80 characters of "a" to "z" and "-", or the
// code "utf8" (a text argument with no UTF-8 form), which holds the one digit among the
// codes the commands raise; else null: other texts come from the platform and are not
// part of the protocol.
nlohmann::json failureDetail(const std::string& text);

}  // namespace cordwell
