#include "platform/io/shared_word_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <climits>

namespace cordwell::platform {
namespace {

// The futex word: the low half of the 64-bit word (this is a little-endian machine).
uint32_t* lowHalf(const std::atomic<uint64_t>& word) {
  static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t));
  static_assert(std::endian::native == std::endian::little);
  return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint64_t>*>(&word));
}

}  // namespace

void waitWordChange(const std::atomic<uint64_t>& word, uint64_t value, int64_t timeoutMs) {
  if (timeoutMs <= 0) return;
  struct timespec timeout {static_cast<time_t>(timeoutMs / 1000),
                           static_cast<long>(timeoutMs % 1000) * 1000000};
  // Not FUTEX_PRIVATE_FLAG: the waker is another process mapping the same file.
  syscall(SYS_futex, lowHalf(word), FUTEX_WAIT, static_cast<uint32_t>(value), &timeout, nullptr, 0);
}

void wakeWordWaiters(const std::atomic<uint64_t>& word) {
  syscall(SYS_futex, lowHalf(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The record's signed words (pids) are the same size and are waited on the same way.
void waitWordChange(const std::atomic<int64_t>& word, int64_t value, int64_t timeoutMs) {
  waitWordChange(reinterpret_cast<const std::atomic<uint64_t>&>(word), static_cast<uint64_t>(value),
                 timeoutMs);
}

void wakeWordWaiters(const std::atomic<int64_t>& word) {
  wakeWordWaiters(reinterpret_cast<const std::atomic<uint64_t>&>(word));
}

}  // namespace cordwell::platform
