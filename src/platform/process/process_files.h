#pragma once
// Reading the kernel's small per-process text files under /proc.
#include <cstdint>
#include <string>

namespace cordwell::platform {

// "/proc/<pid>/<leaf>".
std::string procPath(int pid, const char* leaf);

// The whole file. False with errno set.
bool readWholeFile(const std::string& path, std::string& out);

// The whole file. False with errno set; a missing /proc entry gives ESRCH.
bool readProcFile(int pid, const char* leaf, std::string& out);

// The unsigned decimal number that starts `text`, or false.
bool parseUnsigned(const std::string& text, uint64_t& out);

// The fields after "<name>:" of /proc/<pid>/status, for example the four uids of "Uid".
bool statusFields(const std::string& status, const char* name, uint32_t (&out)[4]);

}  // namespace cordwell::platform
