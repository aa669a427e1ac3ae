#include "platform/process/pidfd_wait.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>

#include "platform/time/clock.h"

namespace cordwell::platform {
namespace {

bool waitAll(std::vector<pollfd> waiting, int64_t timeoutMs) {
  const uint64_t deadline =
      absoluteNanoseconds() + static_cast<uint64_t>(std::max<int64_t>(timeoutMs, 0)) * 1000000;
  while (!waiting.empty()) {
    uint64_t now = absoluteNanoseconds();
    if (now >= deadline) return false;
    // Rounded up, so the wait never ends just short of the deadline and spins.
    int left = static_cast<int>((deadline - now + 999999) / 1000000);
    int ready = poll(waiting.data(), waiting.size(), left);
    if (ready < 0 && errno != EINTR) return false;
    // A pidfd reports its process's exit as readable; an error means there is nothing
    // left to wait for on it either.
    std::erase_if(waiting, [](const pollfd& entry) { return entry.revents != 0; });
  }
  return true;
}

}  // namespace

bool waitAllExited(const std::vector<PidFd>& processes, int64_t timeoutMs) {
  std::vector<pollfd> waiting;
  waiting.reserve(processes.size());
  for (const PidFd& process : processes) {
    if (process) waiting.push_back({process.fd, POLLIN, 0});
  }
  return waitAll(std::move(waiting), timeoutMs);
}

bool waitExited(const PidFd& process, int64_t timeoutMs) {
  if (!process) return true;
  return waitAll({{process.fd, POLLIN, 0}}, timeoutMs);
}

}  // namespace cordwell::platform
