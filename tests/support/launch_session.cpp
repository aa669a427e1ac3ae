/*
 * Drives a RootSession inside the test's own process through two socket pairs, one for control
 * lines and one for data. SetUp moves the process into a fresh cgroup before it builds the
 * session, so that a launched browser is born there. Requests go straight into message() after the
 * heartbeats are renewed, and replies are read back from the peer socket as JSON lines. Once a
 * launch has started the output relay, TearDown waits for its closing line and keeps the session
 * object instead of destroying it.
 */
#include "support/launch_session.h"

#include <sys/stat.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "ownership/coalition.h"
#include "platform/cgroup/browser_cgroup.h"
#include "platform/cgroup/cgroup_tree.h"
#include "platform/sandbox/browser_sandbox.h"
#include "support/json_lines.h"
#include "support/own_cgroup.h"
#include "support/process_helpers.h"

namespace cordwell::test {
namespace {

// Never negative, because poll() takes a negative time-out as no limit.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sessions whose browser-output thread ran, kept to the end of the test program.
std::vector<std::pair<std::unique_ptr<SharedSession>, std::unique_ptr<RootSession>>>& retiredSessions() {
  // Allocated and never freed, so that no destructor runs at exit under a thread that still uses a
  // session.
  static auto* retired =
      new std::vector<std::pair<std::unique_ptr<SharedSession>, std::unique_ptr<RootSession>>>();
  return *retired;
}

}  // namespace

void LaunchSessionTest::SetUp() {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  signal(SIGPIPE, SIG_IGN);  // as in every mode of the program
  ASSERT_NO_FATAL_FAILURE(enterOwnCgroup("launch", cgroup, originalCgroup));

  shared = std::make_unique<SharedSession>();
  shared->magic = kSharedSessionMagic;
  ASSERT_TRUE(coalitionFor(getpid(), shared->coalition));
  int control[2], data[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, data), 0);
  controlPeer = control[1];
  dataPeer = data[1];
  session = std::make_unique<RootSession>(*shared, control[0]);
  session->dataFd = data[0];
  session->listenerFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; listenerPort() reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(session->listenerFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(session->listenerFd, 128), 0);
  session->executable = CORDWELL_FIXTURE_FAKE_BROWSER;
  ASSERT_TRUE(platform::makeBrowserCgroup(session->browserCgroup)) << errno;
  session->initialized = true;
  shared->leaseUntilMs = clockMs(true) + 600000;
  keepAlive();
}

void LaunchSessionTest::TearDown() {
  if (cgroup.empty()) return;
  leaveOwnCgroup(cgroup, originalCgroup);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  // The output relay holds the session until it has said cdp-closed.
  if (relayStarted && !cdpClosedSeen) {
    for (auto line = nextLine(); line; line = nextLine()) {
      if ((*line)["type"] == "cdp-closed") break;
    }
  }
  for (int fd : {session->controlFd, session->dataFd, session->listenerFd, session->cdpReadFd,
                 session->cdpWriteFd}) {
    if (fd >= 0) close(fd);
  }
  platform::releaseBrowserNamespaces(session->sandbox);
  if (relayStarted) {
    // The output thread is detached and may still be leaving send(): as in the root
    // agent, such a session is never destroyed.
    retiredSessions().emplace_back(std::move(shared), std::move(session));
  }
  // The session refers to the shared record and must go before it. When both were retired above,
  // this pointer is already null.
  session.reset();
  if (controlPeer >= 0) close(controlPeer);
  if (dataPeer >= 0) close(dataPeer);
  EXPECT_EQ(platform::removeCgroupTree(cgroup, 20000), 0);
}

void LaunchSessionTest::makeNamespaces() {
  session->sandbox = platform::sandboxPlan({}, session->browserCgroup.processes);
  int socketFd = platform::makeBrowserNamespaces(session->sandbox);
  ASSERT_GE(socketFd, 0) << "the kernel refused the browser's namespaces: " << errno;
  close(socketFd);
}

void LaunchSessionTest::keepAlive() {
  uint64_t now = clockMs(true);
  shared->rootBeatMs = now;
  shared->watchBeatMs = now;
}

void LaunchSessionTest::post(nlohmann::json request) {
  // Ids count up as strings, "1" then "2"; a request that brings its own id keeps it and uses up
  // no number.
  if (!request.contains("id")) request["id"] = std::to_string(++nextId);
  keepAlive();
  session->message(request);
}

nlohmann::json LaunchSessionTest::command(nlohmann::json request) {
  post(std::move(request));
  // Takes the next line whatever its id, so a line left unread after an earlier post() would pass
  // for the reply. A time-out gives a null value.
  auto line = nextLine();
  return line ? *line : nlohmann::json();
}

std::optional<nlohmann::json> LaunchSessionTest::nextLine(int timeoutMs) {
  auto line = nextJsonLine(controlPeer, pending, timeoutMs);
  if (line && line->value("type", "") == "cdp-closed") cdpClosedSeen = true;
  return line;
}

bool LaunchSessionTest::controlQuietFor(int ms) {
  // A whole line already buffered counts as not quiet, since poll() sees only the socket. End of
  // stream also makes the socket readable, and so not quiet.
  if (pending.find('\n') != std::string::npos) return false;
  pollfd wait{controlPeer, POLLIN, 0};
  return poll(&wait, 1, ms) == 0;
}

std::string LaunchSessionTest::readData(size_t count, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string data;
  while (data.size() < count) {
    pollfd wait{dataPeer, POLLIN, 0};
    int ready = poll(&wait, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[65536];
    // The read is capped at what is still wanted, so that later bytes stay in the socket for the
    // next call. For 70000 bytes the first read takes at most 65536 and, if it gets them, the next
    // at most 4464.
    ssize_t n = read(dataPeer, buffer, std::min(sizeof buffer, count - data.size()));
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

bool LaunchSessionTest::dataQuietFor(int ms) {
  pollfd wait{dataPeer, POLLIN, 0};
  return poll(&wait, 1, ms) == 0;
}

nlohmann::json LaunchSessionTest::launch(nlohmann::json arguments, bool cdpPipe) {
  arguments.push_back("--record=" + record());
  nlohmann::json request = {{"command", "launch"}, {"arguments", arguments}};
  mkdir(browserDir().c_str(), 0700);
  request["grants"] = {{{"path", browserDir()}, {"writable", true}}};
  if (cdpPipe) request["cdpPipe"] = true;
  nlohmann::json reply = command(request);
  // Set only after a successful launch with the pipe: without a relay, TearDown would wait in vain
  // for a cdp-closed line.
  if (cdpPipe && reply.value("ok", false)) relayStarted = true;
  return reply;
}

uint16_t LaunchSessionTest::listenerPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(session->listenerFd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace cordwell::test
