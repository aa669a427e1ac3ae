#pragma once
// Bytes on their way from one socket to another without a copy through user space: the
// kernel moves them from the source socket into a pipe and from the pipe into the
// destination socket, handing on references to the received pages.
#include <cstddef>

namespace cordwell::platform {

enum class Transfer {
  moved,   // some bytes moved
  idle,    // nothing can move now (no bytes waiting, or no room)
  ended,   // the source reached the end of its stream
  failed,  // any other failure
};

// Owns a close-on-exec pipe and counts the bytes held in it. Move-only.
struct SplicePipe {
  int readEnd = -1;
  int writeEnd = -1;
  size_t held = 0;

  SplicePipe() = default;
  SplicePipe(SplicePipe&& other) noexcept;
  SplicePipe& operator=(SplicePipe&& other) noexcept;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe();

  bool empty() const { return held == 0; }
};

// A new pipe; false (with errno set) when none can be made.
bool openSplicePipe(SplicePipe& pipe);
// Moves what `socketFd` (non-blocking) has received into the pipe, as much as the pipe
// takes.
Transfer fillFrom(SplicePipe& pipe, int socketFd);
// Moves what the pipe holds into `socketFd` (non-blocking), as much as the socket takes.
Transfer drainTo(SplicePipe& pipe, int socketFd);

}  // namespace cordwell::platform
