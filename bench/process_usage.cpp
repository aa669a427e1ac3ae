#include "process_usage.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace cordwell::bench {

std::optional<uint64_t> cpuNanoseconds(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  uint64_t sum = 0;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    // The first field of schedstat is the time spent running.
    std::ifstream file(task.path() / "schedstat");
    uint64_t running = 0;
    if (file >> running) {
      sum += running;
      any = true;
    }
  }
  if (error || !any) return std::nullopt;
  return sum;
}

WakeLoop::WakeLoop(int periodMs) {
  pid = fork();
  if (pid != 0) return;
  // Holds none of the benchmark's descriptors: a session's input pipe kept open here
  // would never end.
  close_range(3, ~0U, 0);
  for (;;) poll(nullptr, 0, periodMs);
}

WakeLoop::~WakeLoop() {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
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
