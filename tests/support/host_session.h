#pragma once
// A host as the desktop application is one: it starts a client session with pipes on
// its standard input and output, reads its lines, writes requests, closes its input.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cordwell::test {

struct HostedSession {
  pid_t pid = -1;
  int input = -1;   // the session's standard input, written by the host
  int output = -1;  // the session's standard output, read by the host
  std::string pending;
  bool ended = false;  // its output reached end of file
};

// Runs `body` in a forked child whose descriptors 0 and 1 are the pipes and whose
// descriptor 2 is /dev/null; the child exits with what `body` returns.
HostedSession startHosted(const std::function<int()>& body);
// Starts the built Cordwell with "--test-session"; with `refuseNamespaces` on a kernel
// that refuses the browser's namespaces (support/namespace_refusal.h).
HostedSession startTestSession(bool refuseNamespaces = false, const std::string& binary = "");
// Starts the fake host fixture, which runs the built Cordwell as its own client session.
HostedSession startFakeHost();

// The next whole line without its "\n"; nothing at end of file or after `timeoutMs`.
std::optional<std::string> readLine(HostedSession& session, int timeoutMs);
void closeInput(HostedSession& session);
bool writeRequest(HostedSession& session, const std::string& line);
// Exit status (-1 when killed by a signal); kills and reaps the child after `timeoutMs`.
int waitExit(HostedSession& session, int timeoutMs);

// What a session leaves behind, looked for until `timeoutMs` passes: its directory,
// any cgroup of the per-user domain and any job of the launch-agent runner whose name
// holds the label, and the given pids.
// Empty when nothing is left; otherwise what is.
std::string leftovers(const std::string& dir, const std::string& label,
                      const std::vector<pid_t>& pids, int timeoutMs);

// Where the launch-agent runner may keep a user's registry of loaded jobs (one entry
// per job, named by its label): the user's runtime directory, or root's shared one.
std::vector<std::string> runnerRegistries(uid_t uid);

// The session directory and label of a running agent, from its command line and the
// directory's configuration.
bool sessionOfAgent(pid_t agent, std::string& dir, std::string& label);

}  // namespace cordwell::test
