#pragma once
// Reaching into a session's browser namespaces from outside, as root: the relay's
// listener lives in the browser's network namespace, which only the root agent keeps
// open from outside (one of its descriptors reads "net:[...]"), and the browser's
// processes know themselves by the pids of their own pid namespace.
#include <sys/types.h>

#include "support/fake_browser_record.h"

namespace cordwell::test {

// A descriptor of the browser network namespace that `agent` keeps open (a root agent
// or a test process holding a session), or -1 when it keeps none.
int browserNetworkOf(pid_t agent);

// A connection to 127.0.0.1:`port` made inside the network namespace `netFd` (this
// process's own when -1), close-on-exec; -1 when it fails.
int connectLoopbackIn(int netFd, int port);

// The pid that this process sees for the process whose pid is `inner` in the pid
// namespace of `browser`; `inner` itself when `browser` shares this process's pid
// namespace, -1 when no such process is found.
pid_t outerPid(pid_t browser, pid_t inner);

// The record's pids (detached children, renderers, download, escapees) as this process
// sees them, for a record written by the browser `browser`.
void translateRecordPids(BrowserRecord& record, pid_t browser);

// Whether `pid` runs in a pid namespace of its own (not this process's).
bool inOwnPidNamespace(pid_t pid);

}  // namespace cordwell::test
