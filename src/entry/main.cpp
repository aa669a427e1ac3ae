// Cordwell's entry point: one executable, one mode per process, chosen by the command line.
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <string_view>

#include "base/protocol_values.h"
#include "base/result_line.h"
#include "client/client_session.h"
#include "client/host_process.h"
#include "entry/bundle_swap.h"
#include "entry/capabilities.h"
#include "entry/mode_selection.h"
#include "ownership/owned_process.h"
#include "platform/process/tracing.h"
#include "root/root_agent.h"
#include "session/session_cleanup.h"
#include "watch/watch_agent.h"

namespace cordwell {
namespace {

int notVerified() {
  emit(failureLine(kNotVerifiedCode));
  return 2;
}

int runMode(int argc, char** argv) {
  const long parentPid = static_cast<long>(getppid());
  ModeChoice choice = chooseMode(argc, argv, parentPid);
  // Arguments 3 and 4 of the owned-process modes, when given.
  const char* startTicks = argc == 5 ? argv[3] : nullptr;
  const char* imagePath = argc == 5 ? argv[4] : nullptr;
  switch (choice.mode) {
    case Mode::notVerified:
      return notVerified();
    case Mode::refusedSilently:
      return 2;
    case Mode::client: {
      if (!platform::denyTracing()) return 2;
      if (std::string_view(argv[1]) == "--test-session") return clientSession();
      // The session lives no longer than the host that named itself.
      platform::PidFd host = holdHostProcess(parentPid);
      if (!host) return notVerified();
      return clientSession(host.fd);
    }
    case Mode::capabilities:
      return capabilities();
    case Mode::swapBundles:
      return swapUpdateBundles(argv[2], argv[3]);
    case Mode::inspectProcess:
      return ownedProcessCommand(OwnedProcessMode::inspect, choice.pid, startTicks, imagePath);
    case Mode::stopOwnedProcess:
      return ownedProcessCommand(OwnedProcessMode::stop, choice.pid, startTicks, imagePath);
    case Mode::suspendOwnedProcess:
      return ownedProcessCommand(OwnedProcessMode::suspend, choice.pid, startTicks, imagePath);
    case Mode::rootAgent:
      return rootAgent(argv[2]);
    case Mode::watchAgent:
      if (!platform::denyTracing()) return 2;
      return watchAgent(argv[2]);
    case Mode::cleanupSession:
      return cleanupSession(argv[2]);
  }
  return 2;
}

}  // namespace
}  // namespace cordwell

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  try {
    return cordwell::runMode(argc, argv);
  } catch (...) {
    // A failure that escapes a mode ends it with a non-zero status and no result
    // line; without this the runtime would print a diagnostic to standard error.
    return 2;
  }
}
