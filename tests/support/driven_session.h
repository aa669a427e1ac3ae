#pragma once
// A whole session driven the way the desktop host drives one: requests carry ids and
// their replies are matched to them, every other line is kept as an event, the host's
// data pipe is listened on, and a short lease is renewed in the background of every
// wait, so that the session lapses soon after its host stops renewing it.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_browser_record.h"
#include "support/host_session.h"
#include "support/temp_dir.h"
#include "support/user_host.h"

namespace cordwell::test {

struct DrivenSession {
  // Set before the start: the session then runs as this user in its delegated cgroup
  // subtree (needs root), and the data pipe is listened on by a process of the user.
  std::string user;
  // Set before the start: the session runs on a kernel that refuses its namespaces
  // (support/namespace_refusal.h), so its browser has the cgroup alone.
  bool refuseNamespaces = false;
  // Set before the start: the Cordwell to run, its runner beside it (default: the build's).
  std::string binary;
  HostedSession host;  // the client session, or the fake host in front of it
  pid_t client = -1;
  pid_t root = -1;
  pid_t watch = -1;
  pid_t browser = -1;  // the launched browser's main process
  std::string dir;    // the session directory
  std::string label;  // the session label
  std::vector<nlohmann::json> events;  // every line that answered none of our requests
  TempDir scratch;                     // the data pipe's socket and the browser's record
  std::string hostDir;                 // in `scratch`: the data pipe, the user's
  std::string browserDir;              // in `scratch`: the browser's record, granted to it
  std::unique_ptr<UserDataPipe> userData;  // the data pipe of a session run as `user`
  int dataListener = -1;
  int dataFd = -1;
  int lastId = 0;
  int leaseMs = 0;  // "remainingMs" of each grant; 0 while no lease is kept
  uint64_t renewAtMs = 0;
  bool renewing = true;  // cleared once the session reported its stop
};

// Starts a session, directly or behind the fake host (not with a `user`), and reads its
// "ready" line.
// False (with a test failure) when it did not become ready.
bool startDriven(DrivenSession& s, bool behindFakeHost);

// Reads lines for `ms`, keeping the lease.
void pump(DrivenSession& s, int ms);
// Sends a request (an "id" is added) and waits for its reply, keeping the lease.
std::optional<nlohmann::json> request(DrivenSession& s, nlohmann::json body,
                                      int timeoutMs = 30000);
// Sends a request without waiting for its reply (the reply becomes an event).
bool post(DrivenSession& s, nlohmann::json body);
// The first event of this "type", waiting up to `timeoutMs` for it.
std::optional<nlohmann::json> waitForEvent(DrivenSession& s, const std::string& type,
                                           int timeoutMs);

// "init" with `executable` and the upstream port, the data pipe accepted and its token
// checked, then a lease of `leaseMs` that every later wait renews.
bool initDriven(DrivenSession& s, const std::string& executable, uint16_t upstreamPort,
                int leaseMs);
// "launch" of the browser given to "init" (a fixture that writes a record) with these
// arguments, a DevTools pipe, `browserDir` granted writable and the `extra` keys of the
// request; the record, once written, with its pids as this process sees them.
std::optional<BrowserRecord> launchRecordingBrowser(DrivenSession& s,
                                                    std::vector<std::string> arguments,
                                                    nlohmann::json extra = nlohmann::json::object());

// Closes the host's side and reads the remaining lines as events until the output ends.
// The exit status of the process started (-1 when it did not end by itself in time).
int endDriven(DrivenSession& s, int timeoutMs = 30000);

}  // namespace cordwell::test
