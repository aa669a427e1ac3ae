#pragma once
// The two launch agents of a session: their property lists, their bootstrap and
// bootout through the launch-agent runner, and `execute`, which runs a program.
#include <string>
#include <vector>

namespace cordwell {

// Absolute path of the launch-agent runner: "launchctl" beside the running executable,
// in the build tree as where it is installed (never searched for, never configurable).
// Empty when the own executable's path cannot be read.
std::string launchctlPath();

// Runs argv[0] (an absolute path, never searched) with standard streams on /dev/null
// and waits: 0 or the exit status, -1 when signalled or the wait failed, a positive
// errno when it could not be spawned.
int execute(const std::vector<std::string>& argv);

std::string domainTarget();  // "gui/" + effective uid
std::string agentLabel(const std::string& sessionLabel, const std::string& kind);
std::string serviceTarget(const std::string& sessionLabel, const std::string& kind);

// kind is "root" or "watch". Fails with "plist-create".
void writeAgentPlist(const std::string& kind, const std::string& sessionLabel,
                     const std::string& helper, const std::string& dir);
// Both agents at once, each by a runner of its own: the watch agent waits for the root
// agent's claim in any case, so neither start waits for the other's runner. Says which
// bootstraps succeeded; both runners have ended when it returns.
struct BootstrappedAgents {
  bool root = false;
  bool watch = false;
};
BootstrappedAgents bootstrapAgents(const std::string& dir);
// The result is ignored by every caller.
void bootoutAgent(const std::string& kind, const std::string& sessionLabel);

}  // namespace cordwell
