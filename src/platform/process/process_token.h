#pragma once
// The token of a process: who it runs as and which process instance it is, from the
// kernel's credentials, audit login uid and session, and the pidfd's version word.
#include <array>
#include <cstdint>

namespace cordwell::platform {

// Words: audit login uid, euid, egid, ruid, rgid, pid, audit session id, pid version.
// The session's shared record holds one in this layout.
struct ProcessToken {
  std::array<uint32_t, 8> words{};

  uint32_t auditUid() const { return words[0]; }
  uint32_t euid() const { return words[1]; }
  int pid() const { return static_cast<int>(words[5]); }
  uint32_t pidVersion() const { return words[7]; }

  // Two tokens name the same process instance exactly when all 32 bytes are equal.
  bool operator==(const ProcessToken&) const = default;
};
static_assert(sizeof(ProcessToken) == 32);

}  // namespace cordwell::platform
