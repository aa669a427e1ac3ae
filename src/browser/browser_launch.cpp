#include "browser/browser_launch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "base/failure.h"
#include "base/host_values.h"
#include "browser/argument_vetting.h"
#include "browser/browser_confinement.h"
#include "browser/browser_limits.h"
#include "browser/launch_context.h"
#include "ownership/coalition.h"
#include "ownership/identity.h"
#include "platform/io/scoped_fd.h"
#include "platform/process/pidfd.h"
#include "platform/process/pidfd_signal.h"
#include "platform/sandbox/spawn_suspended.h"

namespace cordwell {
namespace {

uint16_t listenerPort(int listenerFd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(listenerFd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    fail("proxy-listener");
  }
  return ntohs(address.sin_port);
}

// The two DevTools pipes: the browser reads input[0] as descriptor 3 and writes
// output[1] as descriptor 4. Every end is close-on-exec; the spawn hands over exactly the
// browser's two.
struct DevtoolsPipes {
  platform::ScopedFd input[2];
  platform::ScopedFd output[2];
};

// Room for a megabyte of the browser's DevTools output (the default pipe holds 64 KiB):
// a burst such as a screenshot goes out in a few large moves instead of a wake-up per
// 64 KiB for the browser and the relay. Refused past the user's pipe allowance, which
// leaves the default.
constexpr int kDevtoolsOutputPipeBytes = 1 << 20;

DevtoolsPipes makeDevtoolsPipes() {
  DevtoolsPipes pipes;
  // The session's end of the browser's input is non-blocking (the browser's end stays
  // blocking): a write never waits on a browser that stops reading. Nobody else holds it.
  if (!platform::makePipe(pipes.input[0], pipes.input[1]) ||
      fcntl(pipes.input[1].get(), F_SETFL, O_NONBLOCK) != 0 ||
      !platform::makePipe(pipes.output[0], pipes.output[1])) {
    fail("cdp-pipe");
  }
  fcntl(pipes.output[1].get(), F_SETPIPE_SZ, kDevtoolsOutputPipeBytes);
  return pipes;
}

// Keeps the session's ends of the pipes; the browser's ends are closed here, so the
// relay sees the end of the output once the browser (and whatever inherited its
// descriptor 4) is gone. Ends kept by an earlier launch that was never proved are
// released: nothing reads or writes them. The root session holds its ends as plain
// numbers, which it closes when it ends.
void keepSessionEnds(LaunchContext& session, DevtoolsPipes pipes) {
  pipes.input[0].reset();
  pipes.output[1].reset();
  platform::ScopedFd earlierWrite(std::exchange(session.cdpWriteFd, pipes.input[1].release()));
  platform::ScopedFd earlierRead(std::exchange(session.cdpReadFd, pipes.output[0].release()));
}

bool provedInCoalition(const LaunchContext& session, int pid, Identity& identity) {
  if (identityFor(pid, identity) != live) return false;
  if (identity.imagePath != session.executable) return false;
  // In the browser's cgroup, below the session's.
  Coalition coalition;
  return coalitionFor(pid, coalition) && !coalition.sameAs(session.coalition) &&
         coalitionContains(session.coalition, coalition);
}

}  // namespace

nlohmann::json launchBrowser(LaunchContext& session, const nlohmann::json& request) {
  auto arguments = request.find("arguments");
  if (session.launched || !session.active() || !session.browserCgroup.made() ||
      arguments == request.end() || !arguments->is_array()) {
    fail("cannot-launch");
  }
  bool devtoolsPipe = hostTruth(request, "cdpPipe");
  uint64_t memoryMax = requestedMemoryMax(request);
  std::vector<std::string> accepted = vetBrowserArguments(*arguments);
  std::vector<std::string> argv =
      browserArgumentVector(session.executable, accepted, listenerPort(session.listenerFd), devtoolsPipe);

  BrowserConfinement confinement =
      browserConfinement(session.sandbox, session.executable, request, accepted);
  platform::SpawnConfinement spawnConfinement{confinement.viewed ? &confinement.view : nullptr,
                                              &confinement.environment, confinement.filter};

  DevtoolsPipes pipes;
  if (devtoolsPipe) pipes = makeDevtoolsPipes();
  int pid = platform::spawnSuspended(
      session.executable, argv, {pipes.input[0].get(), pipes.output[1].get(), session.browserCgroup.processes},
      session.sandbox.made() ? &session.sandbox : nullptr, spawnConfinement);
  if (devtoolsPipe) keepSessionEnds(session, std::move(pipes));
  if (pid < 0) fail("spawn");
  // Our own child, so its pid names it until it is reaped here.
  session.browserProcess = platform::openFreshPidFd(pid);

  // Until it is proved, the new process stays stopped and is not signalled.
  Identity identity;
  if (!provedInCoalition(session, pid, identity)) fail("spawn-ownership");
  // Set while it is suspended, so that everything it starts inherits them.
  limitSuspendedBrowser(session, pid, memoryMax);

  session.launched = true;
  session.browserOwned.store(1);
  if (platform::signalByToken(identity.token, SIGCONT) != 0) fail("spawn-resume");
  if (devtoolsPipe) session.relayDevtoolsOutput();
  return {{"pid", pid}, {"startTicks", identity.startTicks}, {"imagePath", identity.imagePath}};
}

}  // namespace cordwell
