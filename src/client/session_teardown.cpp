#include "client/session_teardown.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result_line.h"
#include "ownership/coalition.h"
#include "platform/io/shared_word_wait.h"
#include "session/launch_agents.h"
#include "session/session_cleanup.h"

namespace cordwell {
namespace {

constexpr uint64_t kDrainLimitMs = 6000;

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

const char* stopReasonText(uint64_t stopCode) {
  switch (stopCode) {
    case 2: return "lease-expired";
    case 3: return "guardian-exited";
    case 4: return "guardian-unresponsive";
    case 5: return "system-sleep";
    case 6: return "no-progress";
    default: return "native-supervision-failed";
  }
}

void finishRelay(int connection, const SharedSession& state, bool stoppedSeen) {
  // The root agent sees the channel close and stops the browser; nothing it sends
  // after this is read.
  shutdown(connection, SHUT_RDWR);
  uint64_t deadline = clockMs(true) + kDrainLimitMs;
  while (state.rootPid.load() != 0 && state.processesStopped.load() == 0 &&
         clockMs(true) < deadline) {
    // Woken by the watch agent as soon as it records the result.
    platform::waitWordChange(state.processesStopped, 0, 10);
  }
  if (state.processesStopped.load() == 0 || stoppedSeen) return;
  // The watch agent's word alone is not enough: the coalition must be empty now.
  std::vector<Identity> left;
  if (!members(state.coalition, 0, left) || !left.empty()) return;
  emit(nlohmann::json{{"type", "stopped"},
                      {"reason", stopReasonText(state.stopCode.load())},
                      {"processesStopped", true}});
}

void tearDown(SessionResources& session) {
  closeIfOpen(session.connection);
  closeIfOpen(session.listener);
  if (session.rootBootstrapped) bootoutAgent("root", session.label);
  if (session.watchBootstrapped) bootoutAgent("watch", session.label);
  removeSessionDirectory(session.dir);
}

}  // namespace cordwell
