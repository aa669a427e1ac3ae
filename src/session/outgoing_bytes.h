#pragma once
// Bytes on their way to a descriptor that may not take them at once: written as far as
// the descriptor allows without waiting, the rest kept for a later turn, so that a
// writer never blocks on a peer that is itself waiting for it to read.
#include <cstddef>
#include <cstdint>
#include <string>

namespace cordwell {

struct OutgoingBytes {
  std::string bytes;       // the front `sent` bytes are already written
  size_t sent = 0;
  uint64_t written = 0;    // every byte written since the start, for positions in the stream
  bool failed = false;     // a write failed: nothing more goes out
  bool notSocket = false;  // the descriptor proved not to be a socket: no send() is tried

  size_t waiting() const { return bytes.size() - sent; }
  // Where the stream will be once everything now waiting is written.
  uint64_t end() const { return written + waiting(); }
};

// Writes as much of what waits as `fd` takes now: any amount on a socket; on anything
// else (a pipe), a pipe buffer's worth at a time while poll reports it writable. False
// once a write has failed.
bool flushWithoutWaiting(int fd, OutgoingBytes& out);

// Flushes, waiting for `fd` to become writable whenever it is full, until nothing waits.
// False when a write fails, the descriptor reports an error or hang-up, or it takes
// nothing for `stallLimitMs`.
bool flushWaiting(int fd, OutgoingBytes& out, int stallLimitMs);

}  // namespace cordwell
