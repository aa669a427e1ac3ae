#include "client/client_session.h"

#include <unistd.h>

#include <string>

#include "base/protocol_values.h"
#include "client/client_relay.h"
#include "client/control_listener.h"
#include "client/dead_session_sweep.h"
#include "session/launch_agents.h"
#include "client/root_authentication.h"
#include "session/session_directory.h"
#include "client/session_teardown.h"
#include "base/failure.h"
#include "base/result_line.h"
#include "ownership/coalition.h"
#include "session/shared_session.h"

namespace cordwell {
namespace {

void startAgents(SessionResources& session, const std::string& helper) {
  writeAgentPlist("root", session.label, helper, session.dir);
  writeAgentPlist("watch", session.label, helper, session.dir);
  BootstrappedAgents started = bootstrapAgents(session.dir);
  session.rootBootstrapped = started.root;
  session.watchBootstrapped = started.watch;
  if (!started.root || !started.watch) fail("launchd-bootstrap");
}

// Builds the session, authenticates the root agent and relays until either side ends.
void runSession(SessionResources& session, const std::string& helper, int hostProcess) {
  Mapping state(session.dir + "/state", true);
  SessionNonce nonce = makeSessionNonce();
  writeConfig(session.dir, getpid(), helper, session.label, nonce);
  session.listener = listenControl(session.dir + "/control.sock");
  startAgents(session, helper);
  session.connection = awaitRootAgent(session.listener);
  authenticateRootAgent(session.connection, *state, helper, nonce);
  // The end of the session lists the coalition: where its cgroup is, is known now.
  prepareListing(state->coalition, static_cast<int>(state->rootPid.load()));
  bool stoppedSeen = relay(0, session.connection, 1, hostProcess);
  finishRelay(session.connection, *state, stoppedSeen);
}

}  // namespace

int clientSession(int hostProcess) {
  SessionResources session;
  session.dir = makeSessionDirectory();
  if (session.dir.empty()) return 2;
  std::string helper = helperPath();
  if (helper.empty()) {
    rmdir(session.dir.c_str());
    return 2;
  }
  session.label = makeSessionLabel();
  // Our own directory has no configuration yet, so the sweep passes it over.
  sweepDeadSessions(helper);
  // The runner leaves each agent under a reaper of its own, which the runner forks and
  // leaves behind when it exits a moment later: the agents run outside this process's
  // tree and the host's, so that a host which ends its whole process tree still leaves
  // the watch agent to clean up. Whoever adopts the orphaned reapers collects them when
  // they end.
  int status = 0;
  try {
    runSession(session, helper, hostProcess);
  } catch (...) {
    // The failure's own code stays inside: the host learns only that start-up failed.
    emit(failureLine(kSessionFailedCode));
    status = 2;
  }
  tearDown(session);
  return status;
}

}  // namespace cordwell
