#pragma once
// The limits a browser runs under besides its cgroup's: the OOM killer takes it first,
// its tasks are capped (pids.max, else RLIMIT_NPROC), and its memory where the host asks.
// Each is set on the browser's main process while it is still suspended, so that all it
// starts inherits it; a step the kernel refuses is recorded, and `status` shows it.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace cordwell {

struct LaunchContext;

// What holds for the session's browser, as its launch left it.
struct BrowserLimits {
  bool launched = false;
  uint64_t taskRlimit = 0;      // RLIMIT_NPROC set on the browser; 0 when none
  uint64_t taskBudget = 0;      // the browser's own tasks that limit leaves it
  std::string taskIssue;        // why no RLIMIT_NPROC holds, when none does
  uint64_t memoryRequested = 0; // "memoryMax" of the launch; 0 when not given
  bool memoryHeld = false;      // memory.max is memoryRequested
  std::string memoryIssue;
  bool oomScoreAdjSet = false;
  std::string oomIssue;
};

// Every browser process's oom_score_adj: the kernel takes the browser before the host,
// the agents or the user's other programs.
constexpr int kBrowserOomScoreAdj = 1000;

// Tasks of the user kept free for its next session, beyond those it has at the launch:
// a running session with a small browser takes about 10 of them (client, reapers,
// agents, the browser's first processes), a few more while its runner starts the agents;
// this leaves room for several to start beside the one whose browser is held.
constexpr uint64_t kNextSessionReserve = 128;

// The launch's "memoryMax" in bytes, 0 when missing; fails with "memory-max" unless a
// whole JSON number from kMinMemoryMax to 2^53.
constexpr uint64_t kMinMemoryMax = 64ull << 20;
uint64_t requestedMemoryMax(const nlohmann::json& request);

// Applies every limit to the suspended browser `pid` (the session's own child) and
// records in session.limits what held.
void limitSuspendedBrowser(LaunchContext& session, int pid, uint64_t memoryMax);

// The "limits" object of `status`:
//   "tasks":  {"max": N or null, "by": "pids" | "rlimit" | null}
//   "memory": {"max": bytes or null, "by": "memory" | null, "oomGroup": bool}
//   "oomScoreAdj": 1000 or null (before the launch: null)
// with an "issue" beside a limit that was asked for and does not hold.
nlohmann::json limitsStatus(const LaunchContext& session);

}  // namespace cordwell
