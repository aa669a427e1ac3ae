#pragma once
// A user's entry in the password database: what a process of the user is given as its
// own (a home, a name, a shell), never what its environment says.
#include <sys/types.h>

#include <optional>
#include <string>

namespace cordwell::platform {

struct UserAccount {
  std::string name;   // empty where the entry has none
  std::string home;
  std::string shell;
};

// The entry of `uid`; none where the database has no entry for it or cannot be read.
std::optional<UserAccount> userAccount(uid_t uid);

}  // namespace cordwell::platform
