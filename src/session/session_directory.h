#pragma once
// The private session directory, its per-session values and "config.json".
#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/protocol_values.h"

namespace cordwell {

// The session directory's entries, in the order they are removed.
inline constexpr const char* kSessionEntries[] = {"config.json", "root.plist", "watch.plist",
                                                  "control.sock", "state"};

using SessionNonce = std::array<uint8_t, 32>;

// mkdtemp of "/tmp/cordwell-<uid>/qndk-native-XXXXXX"; empty on failure.
std::string makeSessionDirectory();
// Absolute path of the running executable; empty on failure.
std::string helperPath();
// kSessionLabelPrefix + a fresh random upper-case UUID text.
std::string makeSessionLabel();
SessionNonce makeSessionNonce();

// Writes "config.json" exclusively, mode 0600. Fails with "config-create".
void writeConfig(const std::string& dir, int clientPid, const std::string& helper,
                 const std::string& label, const SessionNonce& nonce);

// The checked reader: "private-directory", "private-config", "config-read" or
// "config-json". Checks no member.
nlohmann::json readConfig(const std::string& dir);

}  // namespace cordwell
