#include "process_usage.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace cordwell::bench {

std::optional<uint64_t> cpuTicks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(file, stat);
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Counted from 1 for the pid: utime is field 14 and stime 15; the state (3) follows ")".
  const char* cursor = stat.c_str() + close + 2;
  uint64_t fields[16] = {};
  for (int field = 3; field <= 15; ++field) {
    fields[field] = std::strtoull(cursor, nullptr, 10);
    cursor = std::strchr(cursor, ' ');
    if (cursor == nullptr) return std::nullopt;
    ++cursor;
  }
  return fields[14] + fields[15];
}

double tickSeconds(uint64_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<uint64_t> pssKiB(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::strtoull(line.c_str() + 4, nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace cordwell::bench
