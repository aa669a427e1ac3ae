#pragma once
// The runner's private per-user registry of loaded jobs: the directory
// /tmp/cordwell-launchctl-<uid> (mode 0700, owned by the user, never a symbolic link)
// holds one file per loaded job, named by its label, with the job's exit time-out in
// seconds. A job counts as loaded while both its entry and its cgroup exist.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace cordwell {

std::string registryPath(uid_t uid);

// The registry directory, opened after checking type, owner and mode: a close-on-exec
// descriptor, or -1 with errno set (ENOENT when missing and `create` is false, EPERM
// when it is not this user's private directory).
int openRegistry(uid_t uid, bool create);

// Writes the entry of `label` exclusively, replacing a leftover of an earlier boot.
// 0 or the errno.
int recordJob(int registryFd, const std::string& label, uint64_t exitTimeOutSeconds);

// The recorded exit time-out; empty when the job has no (readable) entry.
std::optional<uint64_t> recordedExitTimeOut(int registryFd, const std::string& label);

void forgetJob(int registryFd, const std::string& label);

// Removes the directory when no job is left in it, so an idle user leaves nothing behind.
void removeRegistryIfEmpty(uid_t uid);

}  // namespace cordwell
