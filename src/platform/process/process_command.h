#pragma once
// What a process runs: its command line, from /proc.
#include <string>
#include <vector>

namespace cordwell::platform {

// The arguments of /proc/<pid>/cmdline; empty when the process is gone, a zombie or a
// kernel thread, or cannot be read.
std::vector<std::string> processArguments(int pid);

}  // namespace cordwell::platform
