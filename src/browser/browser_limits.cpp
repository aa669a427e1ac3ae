#include "browser/browser_limits.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "base/failure.h"
#include "browser/launch_context.h"
#include "platform/cgroup/browser_cgroup.h"
#include "platform/process/process_limits.h"

namespace cordwell {
namespace {

std::string errorName(int error) {
  const char* name = strerrorname_np(error);
  return name != nullptr ? name : "E" + std::to_string(error);
}

// RLIMIT_NPROC of the browser. Since Linux 5.14 a process is counted at every user
// namespace level up to the machine's: in a user namespace of its own the browser's
// limit counts its own tasks there, while the user's whole count stays under the limit
// of the user namespace's maker (this agent's, the user's own). Without one, the
// browser's limit counts every task of the user. Either way the browser gets at most
// the cgroup's task cap, and leaves the user room for its next session. Root is never
// held by RLIMIT_NPROC.
void limitTasks(LaunchContext& session, int pid) {
  BrowserLimits& limits = session.limits;
  if (getuid() == 0) {
    limits.taskIssue = "root";
    return;
  }
  uint64_t userLimit = platform::ownTaskLimit();
  uint64_t used = platform::tasksOfUser(getuid());
  uint64_t room = platform::kBrowserTaskCap;
  if (userLimit != UINT64_MAX) {
    room = userLimit > used + kNextSessionReserve ? userLimit - used - kNextSessionReserve : 0;
  }
  // The browser's main process itself is one of them.
  uint64_t budget = std::clamp<uint64_t>(room, 1, platform::kBrowserTaskCap);
  bool ownUserNamespace = session.sandbox.made() && session.sandbox.userFd >= 0;
  uint64_t value = ownUserNamespace ? budget : used + budget;
  if (int error = platform::setTaskLimit(pid, value); error != 0) {
    limits.taskIssue = errorName(error);
    return;
  }
  limits.taskRlimit = value;
  limits.taskBudget = budget;
}

nlohmann::json tasksStatus(const LaunchContext& session) {
  const BrowserLimits& limits = session.limits;
  bool byPids = session.browserCgroup.tasksCapped;
  bool byRlimit = limits.taskRlimit != 0;
  nlohmann::json tasks;
  if (byRlimit && (!byPids || limits.taskBudget < platform::kBrowserTaskCap)) {
    tasks = {{"max", limits.taskBudget}, {"by", "rlimit"}};
  } else if (byPids) {
    tasks = {{"max", platform::kBrowserTaskCap}, {"by", "pids"}};
  } else {
    tasks = {{"max", nullptr}, {"by", nullptr}};
  }
  if (!byPids && !byRlimit) {
    tasks["issue"] = limits.launched ? limits.taskIssue : "pids-unreachable";
  }
  return tasks;
}

nlohmann::json memoryStatus(const LaunchContext& session) {
  const BrowserLimits& limits = session.limits;
  nlohmann::json memory = {{"max", nullptr},
                           {"by", nullptr},
                           {"oomGroup", session.browserCgroup.memoryReached}};
  if (limits.memoryHeld) {
    memory["max"] = limits.memoryRequested;
    memory["by"] = "memory";
  } else if (limits.memoryRequested != 0) {
    memory["issue"] = limits.memoryIssue;
  }
  return memory;
}

}  // namespace

uint64_t requestedMemoryMax(const nlohmann::json& request) {
  auto value = request.find("memoryMax");
  if (value == request.end()) return 0;
  if (!value->is_number_unsigned() || value->get<uint64_t>() < kMinMemoryMax ||
      value->get<uint64_t>() > (1ull << 53)) {
    fail("memory-max");
  }
  return value->get<uint64_t>();
}

void limitSuspendedBrowser(LaunchContext& session, int pid, uint64_t memoryMax) {
  BrowserLimits& limits = session.limits;
  limits = BrowserLimits{};
  limits.launched = true;
  int error = platform::setOomScoreAdj(pid, kBrowserOomScoreAdj);
  limits.oomScoreAdjSet = error == 0;
  if (error != 0) limits.oomIssue = errorName(error);
  limitTasks(session, pid);
  limits.memoryRequested = memoryMax;
  if (memoryMax != 0) {
    error = platform::limitBrowserMemory(session.browserCgroup, memoryMax);
    limits.memoryHeld = error == 0;
    if (error == ENOTSUP) {
      limits.memoryIssue = "memory-unreachable";
    } else if (error != 0) {
      limits.memoryIssue = errorName(error);
    }
  }
}

nlohmann::json limitsStatus(const LaunchContext& session) {
  const BrowserLimits& limits = session.limits;
  nlohmann::json status = {{"tasks", tasksStatus(session)},
                           {"memory", memoryStatus(session)},
                           {"oomScoreAdj", nullptr}};
  if (limits.oomScoreAdjSet) status["oomScoreAdj"] = kBrowserOomScoreAdj;
  if (limits.launched && !limits.oomScoreAdjSet) status["oomIssue"] = limits.oomIssue;
  return status;
}

}  // namespace cordwell
