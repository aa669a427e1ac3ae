#pragma once
// What a process runs: its executable and its command line, from /proc.
#include <string>
#include <vector>

namespace cordwell::platform {

// The arguments of /proc/<pid>/cmdline; empty when the process is gone, a zombie or a
// kernel thread, or cannot be read.
std::vector<std::string> processArguments(int pid);

// readlink of /proc/<pid>/exe (at most 4095 bytes); empty when it cannot be read (a
// process that is gone or a zombie, or one of another user).
std::string processExecutable(int pid);

}  // namespace cordwell::platform
