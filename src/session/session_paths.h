#pragma once
// Where a user's session directories live: one private directory per user,
// /tmp/cordwell-<uid>, that holds each session's directory. One place for all of them,
// so that a browser's sandbox hides every session of its user with one mount, those
// started after it included.
#include <sys/types.h>

#include <string>

namespace cordwell {

std::string sessionDirectoryParent(uid_t uid);

// Makes the parent for the calling process's effective user, or accepts the one there:
// a directory (not a link) that the user owns and no one else may enter. Another user's
// directory at that path is refused, never used. False with errno set.
bool makeSessionDirectoryParent();

}  // namespace cordwell
