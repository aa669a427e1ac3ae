/*
 * Looks a uid up with getpwuid_r and copies the strings out before the buffer they point into is
 * freed.
 */
#include "platform/io/user_account.h"

#include <pwd.h>

#include <cerrno>
#include <vector>

namespace cordwell::platform {

std::optional<UserAccount> userAccount(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  // ERANGE means the buffer was too small: it doubles from 16 KiB, up to 1 MiB.
  while ((error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr) return std::nullopt;
  auto text = [](const char* value) { return value != nullptr ? std::string(value) : std::string(); };
  return UserAccount{text(entry.pw_name), text(entry.pw_dir), text(entry.pw_shell)};
}

}  // namespace cordwell::platform
