// Cordwell's entry point: one executable, one mode per process, chosen by the command line.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "client/client_session.h"
#include "entry/bundle_swap.h"
#include "entry/capabilities.h"
#include "entry/result_line.h"
#include "ownership/owned_process.h"
#include "session/root_agent.h"
#include "session/session_cleanup.h"
#include "session/watch_agent.h"

namespace cordwell {
namespace {

int notVerified() {
  emit(failureLine("MAC_GUARD_NOT_VERIFIED"));
  return 2;
}

// A decimal pid from 1 to 2147483647, converted the way strtol converts it.
bool parsePid(const char* text, int& pid) {
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  if (value < 1 || value > 2147483647L) return false;
  pid = static_cast<int>(value);
  return true;
}

int ownedProcess(int argc, char** argv) {
  std::string mode = argv[1];
  bool pidOnlyAllowed = mode == "--inspect-process";
  if (argc != 5 && !(argc == 3 && pidOnlyAllowed)) return 2;
  int pid = 0;
  if (!parsePid(argv[2], pid)) return 2;
  OwnedProcessMode which = mode == "--inspect-process"   ? OwnedProcessMode::inspect
                           : mode == "--suspend-owned-process" ? OwnedProcessMode::suspend
                                                               : OwnedProcessMode::stop;
  const char* startTicks = argc == 5 ? argv[3] : nullptr;
  const char* imagePath = argc == 5 ? argv[4] : nullptr;
  return ownedProcessCommand(which, pid, startTicks, imagePath);
}

int selectMode(int argc, char** argv) {
  if (argc < 2) return notVerified();
  std::string first = argv[1];
  if (first == "--swap-update-bundles") {
    if (argc != 4) return 2;
    return swapUpdateBundles(argv[2], argv[3]);
  }
  if (first == "--inspect-process" || first == "--stop-owned-process" ||
      first == "--suspend-owned-process") {
    return ownedProcess(argc, argv);
  }
  if (argc == 3) {
    std::string dir = argv[2];
    if (first == "--root-session") return rootAgent(dir);
    if (first == "--watch-session") return watchAgent(dir);
    if (first == "--cleanup-session") return cleanupSession(dir);
    return notVerified();
  }
  if (argc == 2) {
    if (first == "--capabilities") return capabilities();
    if (first == "--test-session") return clientSession();
    // Only the parent's own pid, in canonical decimal, selects client mode.
    if (first == std::to_string(getppid())) return clientSession();
    return notVerified();
  }
  return notVerified();
}

}  // namespace
}  // namespace cordwell

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return cordwell::selectMode(argc, argv);
}
