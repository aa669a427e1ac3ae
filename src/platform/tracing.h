#pragma once
// Keeping other processes of the same user out of this one's memory.
#include <chrono>

namespace cordwell::platform {

// Makes the calling process non-dumpable: from here on no process of the same user can
// ptrace it or read its memory, environment, descriptors or executable through /proc
// (only one with CAP_SYS_PTRACE over it can). Its children inherit that until they exec.
// False when it could not be set, or when a tracer is attached already: one that attached
// before this point keeps its hold.
bool denyTracing();

// Waits until the peer of the stream socket `fd` has read everything written to it, or
// `timeout` passed; true when it has. The kernel sends no notice of that, so it looks
// every 100 microseconds.
bool waitPeerReadAll(int fd, std::chrono::milliseconds timeout);

}  // namespace cordwell::platform
