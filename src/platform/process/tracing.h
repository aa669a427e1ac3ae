#pragma once
// Keeping other processes of the same user out of this one's memory.
namespace cordwell::platform {

// Makes the calling process non-dumpable: from here on no process of the same user can
// ptrace it or read its memory, environment, descriptors or executable through /proc
// (only one with CAP_SYS_PTRACE over it can). Its children inherit that until they exec.
// False when it could not be set, or when a tracer is attached already: one that attached
// before this point keeps its hold.
bool denyTracing();

}  // namespace cordwell::platform
