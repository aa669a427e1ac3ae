#pragma once
// How a client session ends: the wait for the watch agent's verdict, the client's own
// "stopped" report, and the removal of everything the session made.
#include <cstdint>
#include <string>

#include "session/shared_session.h"

namespace cordwell {

// What the client session made and must undo, whether start-up finished or not.
struct SessionResources {
  std::string dir;
  std::string label;
  int listener = -1;
  int connection = -1;
  bool rootBootstrapped = false;
  bool watchBootstrapped = false;
};

// The "reason" text of a stop code recorded by the watch agent.
const char* stopReasonText(uint64_t stopCode);

// After the relay: shuts the channel down, waits up to 6000 ms for the watch agent to
// stop the processes, and reports the stop when the root agent's report was not seen
// and the coalition is proven empty.
void finishRelay(int connection, const SharedSession& state, bool stoppedSeen);

// Closes the sockets, boots out the bootstrapped agents (root first), and removes the
// directory's five entries and the directory. Every result is ignored.
void tearDown(SessionResources& session);

}  // namespace cordwell
