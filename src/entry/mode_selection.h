#pragma once
// Which mode a command line selects, decided before anything runs.
#include <string>

namespace cordwell {

enum class Mode {
  notVerified,     // the MAC_GUARD_NOT_VERIFIED line, status 2
  refusedSilently, // a malformed owned-process or swap request: status 2, no line
  client,
  capabilities,
  swapBundles,
  inspectProcess,
  stopOwnedProcess,
  suspendOwnedProcess,
  rootAgent,
  watchAgent,
  cleanupSession,
};

struct ModeChoice {
  Mode mode = Mode::notVerified;
  int pid = 0;  // the owned-process modes' pid
};

// The command-line forms are tested in a fixed order, so that for example
// "--capabilities x" is refused with a line but "--inspect-process 1 x" silently.
// `parentPid` is the id of the process that started this one.
ModeChoice chooseMode(int argc, const char* const* argv, long parentPid);

// A decimal pid from 1 to 2147483647, converted the way strtol converts it (leading
// white space and a sign accepted, nothing after the digits).
bool parsePid(const char* text, int& pid);

}  // namespace cordwell
