/*
 * Names a user's parent directory and makes it, holding a new one and an existing one to the same
 * checks.
 */
#include "session/session_paths.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cordwell {

std::string sessionDirectoryParent(uid_t uid) { return "/tmp/cordwell-" + std::to_string(uid); }

bool makeSessionDirectoryParent() {
  const std::string path = sessionDirectoryParent(geteuid());
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // lstat describes a symbolic link itself, so a link to a suitable directory is refused.
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    errno = EPERM;
    return false;
  }
  return true;
}

}  // namespace cordwell
