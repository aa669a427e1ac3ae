/*
 * Builds the success and failure replies, with the failure text filtered before it becomes the
 * detail.
 */
#include "root/replies.h"

#include "base/protocol_values.h"

namespace cordwell {

nlohmann::json successReply(const nlohmann::json& id, const nlohmann::json& result) {
  return nlohmann::json{{"id", id}, {"ok", true}, {"result", result}};
}

nlohmann::json failureReply(const nlohmann::json& id, const std::string& text) {
  return nlohmann::json{
      {"id", id}, {"ok", false}, {"code", kRejectedCode}, {"detail", failureDetail(text)}};
}

nlohmann::json failureDetail(const std::string& text) {
  if (text == "utf8") return text;
  if (text.empty() || text.size() > 80) return nullptr;
  for (char c : text) {
    // One character outside the set drops the whole text: "not-initialized" passes, "Not found"
    // gives null at its "N".
    if (!((c >= 'a' && c <= 'z') || c == '-')) return nullptr;
  }
  return text;
}

}  // namespace cordwell
