#include "base/failure.h"
#include "base/host_values.h"
#include "browser/browser_launch.h"
#include "root/destination_commands.h"
#include "root/lease_commands.h"
#include "root/root_session.h"
#include "root/session_commands.h"

namespace cordwell {
namespace {

// The routing half of "launch": the browser's own launch runs only after these checks.
void checkLaunchable(RootSession& session, const nlohmann::json& request) {
  auto arguments = request.find("arguments");
  if (session.launched || !session.active() || arguments == request.end() ||
      !arguments->is_array()) {
    fail("cannot-launch");
  }
}

nlohmann::json launchCommand(RootSession& session, const nlohmann::json& request) {
  checkLaunchable(session, request);
  return launchBrowser(session.launch, request);
}

}  // namespace

// The one place where commands are routed. Names are compared as exact bytes.
nlohmann::json RootSession::dispatch(const nlohmann::json& request) {
  std::string command = hostText(request, "command");
  // "stop" needs neither the lock nor any state: it works before "init" and while
  // the session is already stopping.
  if (command == "stop") {
    stop("requested");
    return nlohmann::json::object();
  }
  std::lock_guard<std::mutex> lock(stateMutex);
  if (stopping) fail("generation-stopped");
  if (command == "init") {
    if (initialized) fail("already-initialized");
    return initCommand(*this, request);
  }
  // Every other name, known or not, needs a session bound by "init".
  if (!initialized) fail("not-initialized");
  if (command == "ticket") return ticketCommand(*this);
  if (command == "grant") return grantCommand(*this, request);
  if (command == "network") return networkCommand(*this, request);
  if (command == "network-policy") return networkPolicyCommand(*this, request);
  if (command == "phase") return phaseCommand(*this, request);
  if (command == "status") return statusCommand(*this);
  if (command == "launch") return launchCommand(*this, request);
  fail("unknown-command");
}

}  // namespace cordwell
