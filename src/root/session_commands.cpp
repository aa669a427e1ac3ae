#include "root/session_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/failure.h"
#include "base/host_values.h"
#include "base/local_socket.h"
#include "base/utf8_text.h"
#include "browser/browser_limits.h"
#include "browser/proxy_listener.h"
#include "ownership/coalition.h"
#include "platform/cgroup/browser_cgroup.h"
#include "platform/sandbox/browser_sandbox.h"
#include "platform/text/base64.h"
#include "root/destination_commands.h"
#include "root/namespace_fallback.h"
#include "root/root_session.h"
#include "session/session_paths.h"

namespace cordwell {
namespace {

constexpr size_t kTokenBytes = 32;
constexpr const char* kDataPipeLeaf = "/cdp.sock";

// An absolute path to a regular file (symbolic links followed) with an execute bit.
bool usableExecutable(const std::string& path) {
  struct stat info {};
  return !path.empty() && path[0] == '/' && stat(path.c_str(), &info) == 0 &&
         S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// The data pipe's directory must be the user's own and private to them, so that no
// one else can have put the socket there.
bool privateDirectory(const std::string& directory) {
  struct stat info {};
  return !directory.empty() && lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

void checkDataPipeName(const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos || name.compare(slash, std::string::npos, kDataPipeLeaf) != 0 ||
      !privateDirectory(name.substr(0, slash))) {
    fail("data-directory");
  }
}

// Closes the sockets and namespaces that a failed "init" had opened; a later "init"
// opens its own.
struct OpenedSockets {
  RootSession& session;
  bool kept = false;
  ~OpenedSockets() {
    if (kept) return;
    for (int* fd : {&session.dataFd, &session.listenerFd}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    platform::releaseBrowserNamespaces(session.sandbox);
    session.browserNetworkIsolated = false;
  }
};

// The listener inside the browser's own network namespace where the kernel grants the
// browser's namespaces; else, where the kernel refuses them, as the launch then falls
// back to the session's cgroup alone, in this process's. Any other failure to make them
// fails "init" with "browser-namespaces": a passing shortage never weakens the session.
ProxyListener openBrowserListener(RootSession& session) {
  // Every session's directory of this user, not only this one's: a browser that reaches
  // another session's state record or configuration can undo that session's promises.
  std::vector<std::string> hidden{sessionDirectoryParent(geteuid())};
  if (!session.directory.empty()) hidden.push_back(session.directory);
  session.sandbox = platform::sandboxPlan(hidden, session.browserCgroup.processes);
  int socketFd = platform::makeBrowserNamespaces(session.sandbox);
  if (socketFd < 0 && !kernelRefusedNamespaces(errno)) fail("browser-namespaces");
  session.browserNetworkIsolated = socketFd >= 0;
  return openProxyListener(socketFd);
}

// What the browser shares with the user's other processes, as far as the kernel let the
// session take it away: its own filesystem view or only hidden directories, its own IPC
// and host name or the host's, the system-call filter or none.
nlohmann::json isolation(const platform::BrowserSandbox& sandbox) {
  bool made = sandbox.made();
  return {{"filesystem", made && sandbox.viewed ? "view" : made ? "hidden" : "shared"},
          {"ipc", made && sandbox.privateIpc ? "private" : "shared"},
          {"systemCallFilter", made && !sandbox.filter.empty()}};
}

}  // namespace

nlohmann::json initCommand(RootSession& session, const nlohmann::json& request) {
  session.executable = hostText(request, "executable");
  if (!usableExecutable(session.executable)) fail("executable");
  session.upstreamPort = hostInt32(request, "upstreamPort");
  if (session.upstreamPort < 1 || session.upstreamPort > 65535) fail("port");
  std::string name = hostText(request, "dataPipeName");
  checkDataPipeName(name);
  std::optional<std::vector<uint8_t>> token =
      platform::base64Decode(hostText(request, "dataPipeToken"));
  if (!token || token->size() != kTokenBytes) fail("data-token");
  InitialPolicy initialPolicy = readInitialPolicy(request);

  OpenedSockets opened{session};
  if (!session.browserCgroup.made() && !platform::makeBrowserCgroup(session.browserCgroup)) {
    fail("browser-cgroup");
  }
  session.dataFd = connectUnix(name);
  peerPid(session.dataFd);  // proves the host's listener runs as this user
  if (!writeAll(session.dataFd, token->data(), token->size())) fail("data-auth");
  ProxyListener listener = openBrowserListener(session);
  session.listenerFd = listener.fd;
  opened.kept = true;

  session.initialized = true;
  setDestinationPolicy(session, std::move(initialPolicy.policy));
  session.shared.progressMs.store(clockMs(true));  // the stall clock starts here
  // A thread that cannot start fails the command with the platform's text, although
  // the session is already initialised.
  std::thread(acceptConnections, std::ref(session.proxy)).detach();
  return {{"port", listener.port}};
}

nlohmann::json statusCommand(RootSession& session) {
  std::vector<Identity> listed;
  bool fresh = members(session.shared.coalition, getpid(), listed);
  nlohmann::json processes = nlohmann::json::array();
  for (const Identity& process : listed) {
    int pid = process.token.pid();
    nlohmann::json entry = {{"pid", static_cast<uint32_t>(pid)},
                            {"startTicks", process.startTicks},
                            {"imagePath", withReplacementCharacters(process.imagePath)},
                            {"processGroup", static_cast<int64_t>(getpgid(pid))}};
    // A path is bytes and need not be UTF-8: then its exact bytes come beside the
    // readable form, so that status always answers and loses nothing.
    if (!isValidUtf8(process.imagePath)) {
      entry["imagePathBase64"] =
          platform::base64Encode(process.imagePath.data(), process.imagePath.size());
    }
    processes.push_back(std::move(entry));
  }
  uint64_t leaseUntil = session.shared.leaseUntilMs.load();
  uint64_t now = clockMs(true);
  return {
      {"launched", session.launched},
      {"remainingMs", leaseUntil > now ? leaseUntil - now : 0},
      {"phase", session.phase},
      {"networkEnabled", session.networkAllowed && session.ownershipConfirmed},
      {"sockets", static_cast<uint64_t>(session.connections.size())},
      {"ownershipConfirmed", fresh && session.ownershipConfirmed},
      {"processes", processes},
      {"ownershipPauses", session.ownershipPauses},
      {"ownershipRecoveries", session.ownershipRecoveries},
      {"ownershipLongestPauseMs", session.ownershipLongestPauseMs},
      {"ownershipSampleIssue", session.ownershipSampleIssue},
      {"confinement", session.sandbox.made() ? "namespaces" : "cgroup"},
      {"isolation", isolation(session.sandbox)},
      {"limits", limitsStatus(session.launch)},
      {"networkPolicy", networkPolicyStatus(session)},
  };
}

}  // namespace cordwell
