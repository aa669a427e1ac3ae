#pragma once
// The runner's private per-user registry of loaded jobs: a directory (mode 0700, owned
// by the user, never a symbolic link) holding one file per loaded job, named by its
// label, with the job's exit time-out in seconds (and, on a second line, "unit " and the
// cgroup of the scope when the user's service manager placed it). A job counts as loaded while both its
// entry and its cgroup exist. It lives where only the user or root can create it:
// /run/user/<uid>/cordwell when the runtime directory /run/user/<uid> is the user's own,
// else /run/cordwell/<uid> (made by root's runner, or for another user by
// scripts/delegate-cgroup). It stays when empty: removing it would let anyone who can
// create the name take the user's place.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace cordwell {

// The registry directory, opened after checking type, owner and mode: a close-on-exec
// descriptor, or -1 with errno set (ENOENT when missing, EPERM when it or its parent is
// not what it must be).
int openRegistry(uid_t uid, bool create);

struct RecordedJob {
  uint64_t exitTimeOutSeconds = 0;
  // Where the user's service manager placed the job: its scope's cgroup, relative to the
  // cgroup2 mount. Empty for a job in the delegated subtree.
  std::string unitCgroup;
};

// Writes the entry of `label` exclusively, replacing a leftover of an earlier boot.
// 0 or the errno.
int recordJob(int registryFd, const std::string& label, const RecordedJob& job);

// The recorded job; empty when the job has no (readable) entry.
std::optional<RecordedJob> recordedJob(int registryFd, const std::string& label);

void forgetJob(int registryFd, const std::string& label);

}  // namespace cordwell
