#pragma once
// The root agent's session: owns the browser on behalf of the host, serves the control
// channel, supervises the lease, the watch agent, sleep, progress and ownership, and
// stops everything in its coalition when any of them fails.
#include <string>

#include "session/shared_session.h"

namespace cordwell {

class MacSession {
 public:
  MacSession(SharedSession& shared, int controlFd);
  MacSession(const MacSession&) = delete;
  MacSession& operator=(const MacSession&) = delete;

  // The supervision loop; returns once stop() has run.
  void run();
  // The orderly stop; later calls do nothing.
  void stop(const std::string& reason);

 private:
  SharedSession& shared;
  int controlFd;
};

}  // namespace cordwell
