#include "job_environment.h"

#include <pwd.h>

#include <cerrno>

namespace cordwell {

std::vector<std::string> jobEnvironment(uid_t uid) {
  std::vector<std::string> environment{
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "LANG=C.UTF-8",
  };
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  while ((error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr) return environment;
  if (entry.pw_dir != nullptr && entry.pw_dir[0] == '/') {
    environment.push_back(std::string("HOME=") + entry.pw_dir);
  }
  if (entry.pw_name != nullptr && entry.pw_name[0] != '\0') {
    environment.push_back(std::string("USER=") + entry.pw_name);
    environment.push_back(std::string("LOGNAME=") + entry.pw_name);
  }
  if (entry.pw_shell != nullptr && entry.pw_shell[0] == '/') {
    environment.push_back(std::string("SHELL=") + entry.pw_shell);
  }
  return environment;
}

}  // namespace cordwell
