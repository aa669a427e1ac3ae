/*
 * Builds a job's environment from constants and the uid's account record, adding each account
 * variable only when its field is usable.
 */
#include "job_environment.h"

#include "platform/io/user_account.h"

namespace cordwell {

std::vector<std::string> jobEnvironment(uid_t uid) {
  std::vector<std::string> environment{
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "LANG=C.UTF-8",
  };
  std::optional<platform::UserAccount> account = platform::userAccount(uid);
  if (!account) return environment;
  // A relative path would depend on the job's working directory, so HOME is then left unset.
  if (!account->home.empty() && account->home[0] == '/') {
    environment.push_back("HOME=" + account->home);
  }
  if (!account->name.empty()) {
    environment.push_back("USER=" + account->name);
    environment.push_back("LOGNAME=" + account->name);
  }
  if (!account->shell.empty() && account->shell[0] == '/') {
    environment.push_back("SHELL=" + account->shell);
  }
  return environment;
}

}  // namespace cordwell
