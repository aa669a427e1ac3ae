/*
 * Lists /proc and keeps the entries whose whole name is a positive number.
 */
#include "platform/process/process_ids.h"

#include <dirent.h>

#include <cstdlib>

namespace cordwell::platform {

bool allProcessIds(std::vector<int>& out) {
  out.clear();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // "1234" is read to its end and kept; "self" stops at its first letter.
    if (*end == '\0' && pid > 0) out.push_back(static_cast<int>(pid));
  }
  closedir(proc);
  return true;
}

}  // namespace cordwell::platform
