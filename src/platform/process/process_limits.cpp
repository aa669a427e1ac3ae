#include "platform/process/process_limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process/process_ids.h"

namespace cordwell::platform {
namespace {

std::string procFile(int pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// The real uid and the thread count from /proc/<pid>/status; false when it is gone.
bool userAndThreads(int pid, uid_t& uid, uint64_t& threads) {
  FILE* status = std::fopen(procFile(pid, "status").c_str(), "re");
  if (status == nullptr) return false;
  char line[256];
  bool haveUid = false, haveThreads = false;
  while (std::fgets(line, sizeof line, status) != nullptr && !(haveUid && haveThreads)) {
    if (std::strncmp(line, "Uid:", 4) == 0) {
      uid = static_cast<uid_t>(std::strtoul(line + 4, nullptr, 10));
      haveUid = true;
    } else if (std::strncmp(line, "Threads:", 8) == 0) {
      threads = std::strtoull(line + 8, nullptr, 10);
      haveThreads = true;
    }
  }
  std::fclose(status);
  return haveUid && haveThreads;
}

}  // namespace

int setOomScoreAdj(int pid, int value) {
  int fd = open(procFile(pid, "oom_score_adj").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string text = std::to_string(value);
  ssize_t written;
  do {
    written = write(fd, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  int error = written == static_cast<ssize_t>(text.size()) ? 0 : (written < 0 ? errno : EIO);
  close(fd);
  return error;
}

bool readOomScoreAdj(int pid, int& value) {
  FILE* file = std::fopen(procFile(pid, "oom_score_adj").c_str(), "re");
  if (file == nullptr) return false;
  bool read = std::fscanf(file, "%d", &value) == 1;
  std::fclose(file);
  return read;
}

int setTaskLimit(int pid, uint64_t limit) {
  struct rlimit value {};
  value.rlim_cur = value.rlim_max = static_cast<rlim_t>(limit);
  return prlimit(pid, RLIMIT_NPROC, &value, nullptr) == 0 ? 0 : errno;
}

uint64_t ownTaskLimit() {
  struct rlimit value {};
  if (getrlimit(RLIMIT_NPROC, &value) != 0 || value.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<uint64_t>(value.rlim_cur);
}

uint64_t tasksOfUser(uid_t uid) {
  std::vector<int> pids;
  if (!allProcessIds(pids)) return 0;
  uint64_t count = 0;
  for (int pid : pids) {
    uid_t owner = 0;
    uint64_t threads = 0;
    if (userAndThreads(pid, owner, threads) && owner == uid) count += threads;
  }
  return count;
}

}  // namespace cordwell::platform
