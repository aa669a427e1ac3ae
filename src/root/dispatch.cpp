#include "root/mac_session.h"

#include "browser/browser_launch.h"
#include "entry/failure.h"
#include "root/host_values.h"

namespace cordwell {

// The one place where commands are routed. Names are compared as exact bytes.
nlohmann::json MacSession::dispatch(const nlohmann::json& request) {
  std::string command = hostText(request, "command");
  // "stop" needs neither the lock nor any state: it works before "init" and while
  // the session is already stopping.
  if (command == "stop") {
    stop("requested");
    return nlohmann::json::object();
  }
  std::lock_guard<std::mutex> lock(stateMutex);
  if (stopping) fail("generation-stopped");
  if (!initialized) fail("not-initialized");
  if (command == "launch") return launchBrowser(*this, request);
  fail("unknown-command");
}

}  // namespace cordwell
