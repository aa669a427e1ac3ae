#pragma once
// Waiting on many descriptors at once: one wait reports every descriptor that became
// readable or writable, or hung up, each with the token it was registered with.
#include <cstdint>

namespace cordwell::platform {

struct Readiness {
  uint64_t token = 0;
  bool readable = false;
  bool writable = false;
  bool broken = false;  // an error or a hang-up: reported whatever was asked for
};

// Owns the kernel's readiness set (close-on-exec); -1 when none is held. Move-only.
struct ReadinessSet {
  int fd = -1;

  ReadinessSet() = default;
  ReadinessSet(ReadinessSet&& other) noexcept;
  ReadinessSet& operator=(ReadinessSet&& other) noexcept;
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;
  ~ReadinessSet();
};

// A new, empty set; false (with errno set) when none can be made.
bool openReadinessSet(ReadinessSet& set);
// Starts watching `fd`, or changes what is asked of it; asking for neither still reports
// a break. Level-triggered: a descriptor stays reported while the condition holds.
bool watch(ReadinessSet& set, int fd, uint64_t token, bool readable, bool writable);
bool rewatch(ReadinessSet& set, int fd, uint64_t token, bool readable, bool writable);
// Stops watching `fd` (closing it does so too).
void unwatch(ReadinessSet& set, int fd);
// Waits up to `timeoutMs` (-1: without limit) and fills up to `capacity` entries. The
// count filled; 0 after the time-out or an interruption; -1 on failure.
int waitReady(ReadinessSet& set, Readiness* ready, int capacity, int timeoutMs);

}  // namespace cordwell::platform
