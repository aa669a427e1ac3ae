#pragma once
// The root agent's session: owns the browser on behalf of the host, serves the control
// channel, supervises the lease, the watch agent, sleep, progress and ownership, and
// stops everything in its coalition when any of them fails.
//
// The fields are public because the session's other threads work on them, under
// `stateMutex` as noted below: the DevTools relay directly, the browser launch and the
// proxy relay through `launch` and `proxy`, which is all that browser/ sees of them.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/protocol_values.h"
#include "browser/destination_policy.h"
#include "browser/launch_context.h"
#include "browser/proxy_context.h"
#include "browser/refusal_log.h"
#include "platform/cgroup/browser_cgroup.h"
#include "platform/process/pidfd.h"
#include "platform/sandbox/browser_sandbox.h"
#include "root/serial_queue.h"
#include "session/outgoing_bytes.h"
#include "session/shared_session.h"

namespace cordwell {

class RootSession {
 public:
  RootSession(SharedSession& shared, int controlFd);
  RootSession(const RootSession&) = delete;
  RootSession& operator=(const RootSession&) = delete;

  // The supervision loop; returns once stop() has run. Lets out the control
  // channel's protocol failures, a failed write of its own messages, and any
  // exception of a command that is not a standard exception.
  void run();
  // The orderly stop; later calls do nothing.
  void stop(const std::string& reason);

  // Whether the session may act for the host now. The caller holds stateMutex.
  bool active();
  // Closes the network gate and cuts every proxy connection. The caller holds
  // stateMutex.
  void revoke();

  // Writes `message` as one line on the control channel. On the run loop's thread what
  // the socket does not take at once waits for a later turn; any other thread waits
  // until its line is out. Throws "control-write" once a write has failed. Safe from
  // any thread; never call it with stateMutex held.
  void send(const nlohmann::json& message);
  // Handles one request (an object with a string "id") and answers it.
  void message(const nlohmann::json& request);
  // Carries out one command and returns its result, or throws its failure.
  nlohmann::json dispatch(const nlohmann::json& request);

  SharedSession& shared;
  // This process, kept out of its own samples; read once, not on every turn.
  const int ownPid;
  int controlFd;
  int dataFd = -1;
  int listenerFd = -1;
  int cdpReadFd = -1;
  int cdpWriteFd = -1;
  std::string executable;
  std::string directory;  // the session directory, which the browser must not reach
  // The browser's namespaces, made by "init" where the kernel grants them; then the
  // listener lives in the browser's network namespace and no one else reaches it.
  platform::BrowserSandbox sandbox;
  bool browserNetworkIsolated = false;
  // The cgroup the browser runs in, below this process's, made by "init"; a stop kills it.
  platform::BrowserCgroup browserCgroup;
  // The browser's main process since its spawn: in its namespaces, the first process of
  // its pid namespace, whose end ends every process left there.
  platform::PidFd browserProcess;
  std::string phase = "preparing";  // changed on the main thread only
  int32_t upstreamPort = 0;
  // Guarded by stateMutex (the main thread, their only writer, may read them freely).
  bool initialized = false;
  bool networkAllowed = true;
  bool launched = false;
  bool stopping = false;
  bool stalledSent = false;  // main thread only
  bool ownershipConfirmed = true;
  uint64_t pauseStartedMs = 0;
  uint64_t ownershipPauses = 0;
  uint64_t ownershipRecoveries = 0;
  uint64_t ownershipLongestPauseMs = 0;
  std::string ownershipSampleIssue;
  int64_t leaseSequence = 0;   // main thread only
  uint64_t progressStage = 0;  // main thread only
  uint64_t progressUnits = 0;  // main thread only
  int64_t sleepGapBaseline;
  std::map<std::string, uint64_t> tickets;
  std::mutex stateMutex;
  std::mutex writeMutex;
  OutgoingBytes outgoing;  // lines not yet taken by the control socket; under writeMutex
  // The thread of run(): the one writer that never waits for the control socket.
  std::atomic<std::thread::id> loopThread{};
  std::vector<int> connections;  // both ends of every proxied connection
  // Where the browser may connect (null: anywhere), its replacements counted, and what
  // it refused; under stateMutex.
  std::shared_ptr<const DestinationPolicy> destinationPolicy;
  uint64_t policyVersion = 0;
  RefusalLog refusals;
  // Whether a browser-output thread runs, and whether it has sent its "cdp-closed";
  // under outputEndMutex, announced on outputEnd.
  std::mutex outputEndMutex;
  std::condition_variable outputEnd;
  bool outputRelayStarted = false;
  bool outputRelayEnded = false;
  // Bytes of "cdp-write" chunks queued and not yet written (bounded by
  // kDevtoolsQueueLimit); added to by the reading thread only.
  std::atomic<size_t> cdpQueuedBytes{0};
  BrowserLimits browserLimits;  // what the launch set on the browser
  // What the browser launch and the proxy relay work on: the fields above, by reference.
  LaunchContext launch;
  ProxyContext proxy;
  // Runs the "cdp-write" jobs one at a time. Last, so that jobs still queued when the
  // session is destroyed run while every other field still exists.
  SerialQueue cdpQueue{kDevtoolsQueueLabel};

 private:
  // Replies waiting for the client session beyond this stop the reading of requests
  // until it has taken them; the loop's own turns go on meanwhile.
  static constexpr size_t kOutgoingLimit = 262144;

  bool isStopping();
  void shutdownConnections();
  // The turns of the supervision loop, from the first to the one that stops.
  void supervise();
  // Reads once from the control channel into `pending`. False at the end of input.
  bool readControl(std::string& pending);
  // Handles the complete lines in `pending` until the session stops or its replies
  // waiting for the socket reach their bound (the rest waits for a later turn).
  void handleLines(std::string& pending);
  void handleLine(const std::string& line);
  // Bytes of lines waiting for the control socket.
  size_t outgoingWaiting();
  // Writes what the control socket takes now; throws "control-write" once a write failed.
  void flushControl();
  // Writes every waiting line, waiting while the socket is full; false when the peer
  // fails or takes nothing for the heartbeat limit.
  bool drainControl();
  // False when the sample stopped the session.
  bool sampleOwnership(uint64_t rootBeatMs);
};

}  // namespace cordwell
