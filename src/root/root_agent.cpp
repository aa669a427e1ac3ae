#include "root/root_agent.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/local_socket.h"
#include "base/result_line.h"
#include "ownership/coalition.h"
#include "ownership/identity.h"
#include "platform/io/shared_word_wait.h"
#include "platform/process/tracing.h"
#include "root/root_session.h"
#include "session/nonce_text.h"
#include "session/session_directory.h"
#include "session/shared_session.h"

namespace cordwell {
namespace {

constexpr uint64_t kWatchReadyLimitMs = 10000;
// As long as the client session waits for the proof.
constexpr int kProofReadLimitMs = 5000;

// Writes the claim in the order readers rely on: the pid last, after what it vouches for.
bool claim(SharedSession& state) {
  if (state.rootPid.load() != 0) return false;
  Identity own;
  if (identityFor(getpid(), own) != live) return false;
  Coalition coalition;
  if (!coalitionFor(getpid(), coalition) || !coalition.valid()) return false;
  state.rootToken = own.token;
  state.coalition = coalition;
  state.rootBeatMs.store(clockMs(true));
  state.rootPid.store(getpid());
  platform::wakeWordWaiters(state.rootPid);  // a watch agent already waiting for the claim
  return true;
}

// Keeps the heartbeat fresh while the watch agent gets ready.
bool awaitWatchAgent(SharedSession& state) {
  uint64_t start = clockMs(true);
  for (;;) {
    if (state.watchReady.load() != 0) return true;
    if (clockMs(true) - start > kWatchReadyLimitMs) return false;
    state.rootBeatMs.store(clockMs(true));
    // Woken as soon as the watch agent announces itself; the heartbeat still every 10 ms.
    platform::waitWordChange(state.watchReady, 0, 10);
  }
}

// The proof is the nonce that only a reader of this session's configuration knows.
// Returns the connection, or -1 when the listener is not the configured client.
int proveToClient(const std::string& dir, const nlohmann::json& config) {
  int connection = connectUnix(dir + "/control.sock");
  auto clientPid = config.find("clientPid");
  if (clientPid == config.end() || !clientPid->is_number_integer()) return -1;
  if (peerPid(connection) != clientPid->get<int64_t>()) return -1;
  auto nonceText = config.find("nonce");
  SessionNonce nonce;
  if (nonceText == config.end() || !nonceText->is_string() ||
      !decodeNonce(nonceText->get<std::string>(), nonce)) {
    return -1;
  }
  if (!writeAll(connection, nonce.data(), nonce.size())) return -1;
  return connection;
}

}  // namespace

int rootAgent(const std::string& dir) {
  int connection = -1;
  std::unique_ptr<Mapping> state;
  {
    nlohmann::json config = readConfig(dir);
    state = std::make_unique<Mapping>(dir + "/state", false);
    if (!claim(**state) || !awaitWatchAgent(**state)) return 2;
    connection = proveToClient(dir, config);
    if (connection < 0) return 2;
  }
  // No other process of the user may trace this one or read its memory. The client reads
  // the proof only after it has checked this process (its executable path among others,
  // which a process that is not dumpable hides from it), so the agent holds itself open
  // to that check until the proof has been read, and before anything of the host's
  // reaches it.
  waitPeerReadAll(connection, std::chrono::milliseconds(kProofReadLimitMs));
  if (!platform::denyTracing()) return 2;
  RootSession session(**state, connection);
  session.directory = dir;
  try {
    session.run();
  } catch (...) {
    session.stop("native-protocol-failure");
  }
  // The session owns the record and the channel to the end: nothing is unwound.
  std::_Exit(0);
}

}  // namespace cordwell
