#pragma once
// Waiting for a word of a shared file mapping to change, woken by the process that
// changes it (a futex on the mapping), so that a reader in another process need not poll.
#include <atomic>
#include <cstdint>

namespace cordwell::platform {

// Waits while `word` still holds `value` (its low 32 bits are compared), until a wake or
// `timeoutMs` passes. Returns at once when it holds something else. Spurious returns
// happen: the caller reads the word again.
void waitWordChange(const std::atomic<uint64_t>& word, uint64_t value, int64_t timeoutMs);
void waitWordChange(const std::atomic<int64_t>& word, int64_t value, int64_t timeoutMs);

// Wakes every process waiting on `word`, after the caller stored its new value.
void wakeWordWaiters(const std::atomic<uint64_t>& word);
void wakeWordWaiters(const std::atomic<int64_t>& word);

}  // namespace cordwell::platform
