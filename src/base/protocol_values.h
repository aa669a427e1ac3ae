#pragma once
// The values that Cordwell's peers rely on, in one place, each with who relies on it.
// They keep the spellings of the platform the design was first written for: changing
// one breaks whatever reads it.
#include <cstdint>

namespace cordwell {

// Hosts: the "code" of every failed request's reply (its "detail" says why).
inline constexpr char kRejectedCode[] = "MAC_GUARD_REJECTED";
// Hosts: the one result line of a start that finds nothing it may serve (no host to
// watch, an unknown mode).
inline constexpr char kNotVerifiedCode[] = "MAC_GUARD_NOT_VERIFIED";
// Hosts: the one result line of a client session that could not start.
inline constexpr char kSessionFailedCode[] = "MAC_NATIVE_SESSION_FAILED";
// Hosts: the "ownership" of the ready line, the scheme the session proves its
// processes by (ownership by the session's cgroup coalition).
inline constexpr char kOwnershipScheme[] = "darwin-coalition-v1";
// The runner, the clean-up and the sweep of dead sessions: every session's label, and so
// its jobs' labels and cgroups, starts so.
inline constexpr const char* kSessionLabelPrefix = "com.quarlen.dunlark.";
// The clean-up, the sweep and the agents' command lines: session directories are made as
// <sessionDirectoryParent>/kSessionDirectoryPrefix + 6 random characters
// (session/session_paths.h).
inline constexpr const char* kSessionDirectoryPrefix = "qndk-native-";
// The agents and the one-shot commands that read a session's state file: its first
// word, "QNDKMAC2".
inline constexpr uint64_t kSharedSessionMagic = 0x514E444B4D414332ull;
// Debuggers and tools that list threads: the label of the DevTools write queue's worker.
inline constexpr char kDevtoolsQueueLabel[] = "com.quarlen.dunlark.cdp-write";

}  // namespace cordwell
