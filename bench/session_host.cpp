/*
 * Runs one client session from the host's side: JSON requests and replies travel as lines over the
 * session's pipes, while DevTools output arrives on a separate Unix socket. `begin` prepares that
 * socket and starts the process, `acceptReady` takes the agents' pids from the first line, and
 * `init` then announces the socket's path, so it must follow them. `launch`, `cdpWrite` and
 * `devtoolsAnswer` build on an initialized session. Two members carry state between the calls:
 * `dataListener` is open only for a root session, and `lastId` pairs a reply with the latest
 * request.
 */
#include "session_host.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "platform/text/base64.h"

namespace cordwell::bench {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point after(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

}  // namespace

std::vector<std::string> chromiumArguments(const std::string& profile) {
  return {"--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
          "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile};
}

std::string devtoolsMessage(int id, const std::string& method) {
  std::string text = nlohmann::json{{"id", id}, {"method", method}}.dump();
  text.push_back('\0');
  return text;
}

SessionHost::~SessionHost() {
  if (host.pid > 0) finish();
  if (dataListener >= 0) close(dataListener);
}

bool SessionHost::start(const std::string& user, bool refuseNamespaces) {
  return begin(user, refuseNamespaces) && acceptReady(test::readLine(host, kWaitMs));
}

bool SessionHost::begin(const std::string& user, bool refuseNamespaces) {
  std::string pipePath;
  // For root the socket listens in this process and `init` accepts on it later; for another user,
  // `data` is started on a path inside a directory which that user owns.
  if (user.empty()) {
    pipePath = dir / "cdp.sock";
    dataListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short, so the path stays NUL-terminated.
    pipePath.copy(address.sun_path, sizeof address.sun_path - 1);
    if (bind(dataListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(dataListener, 1) != 0) {
      return false;
    }
    host = test::startTestSession(refuseNamespaces);
  } else {
    std::string hostDir = dir / "host";
    // `forUser` has to run first: it fills in the `uid` and `gid` that `chown` uses, which would
    // otherwise still be 0, root's.
    if (!forUser(user) || mkdir(hostDir.c_str(), 0700) != 0 || chown(hostDir.c_str(), uid, gid) != 0) {
      return false;
    }
    pipePath = hostDir + "/cdp.sock";
    if (!data.start(pipePath, uid, gid)) return false;
    host = test::startDelegatedSession(user, refuseNamespaces);
  }
  return host.pid > 0;
}

bool SessionHost::acceptReady(const std::optional<std::string>& line) {
  // With exceptions off, a missing or malformed line parses to a discarded value, which fails the
  // object check below.
  nlohmann::json ready = nlohmann::json::parse(line.value_or(""), nullptr, false);
  if (!ready.is_object() || ready.value("type", "") != "ready") return false;
  rootPid = ready.value("nativePid", -1);
  watchPid = ready.value("watchPid", -1);
  return rootPid > 0 && watchPid > 0;
}

bool SessionHost::forUser(const std::string& user) {
  const passwd* account = getpwnam(user.c_str());
  if (account == nullptr) return false;
  uid = account->pw_uid;
  gid = account->pw_gid;
  // The user must reach its own directories inside the private scratch one.
  return chmod(dir.path().c_str(), 0711) == 0;
}

bool SessionHost::init(const std::string& executable) {
  std::string token(32, 'b');
  std::string pipePath = dataListener >= 0 ? dir / "cdp.sock" : dir / "host/cdp.sock";
  nlohmann::json initReply = request({{"command", "init"},
                                      {"executable", executable},
                                      {"upstreamPort", 9},
                                      {"dataPipeName", pipePath},
                                      {"dataPipeToken", platform::base64Encode(token.data(), token.size())}});
  if (initReply.value("ok", false) != true) return false;
  // The connection can wait in the listener's backlog, so accepting it only after the reply loses
  // nothing.
  if (dataListener >= 0) {
    data.bytes = accept4(dataListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (data.bytes < 0) return false;
  }
  // The token crosses the data pipe as its 32 raw bytes, ahead of any DevTools message; left
  // unread, it would be taken for the start of the first one.
  if (data.read(token.size(), after(kWaitMs)) != token) return false;
  nlohmann::json ticket = request({{"command", "ticket"}});
  if (ticket.value("ok", false) != true) return false;
  nlohmann::json grant = request({{"command", "grant"}, {"ticket", ticket["result"]["ticket"]},
                                  {"sequence", 1}, {"remainingMs", 300000}});
  return grant.value("ok", false) == true;
}

// Ids are counted up and sent as strings: the first request carries "1", the second "2".
bool SessionHost::post(nlohmann::json body) {
  body["id"] = std::to_string(++lastId);
  return test::writeRequest(host, body.dump());
}

// Only the latest id matches, so after two posts the reply to the first is dropped. The wait
// starts afresh for each line.
nlohmann::json SessionHost::reply() {
  std::string id = std::to_string(lastId);
  while (auto line = test::readLine(host, kWaitMs)) {
    nlohmann::json message = nlohmann::json::parse(*line, nullptr, false);
    if (message.is_object() && message.contains("id") && message["id"] == id) return message;
  }
  return {};
}

nlohmann::json SessionHost::request(nlohmann::json body) {
  if (!post(std::move(body))) return {};
  return reply();
}

nlohmann::json SessionHost::launch(const std::vector<std::string>& arguments) {
  return request({{"command", "launch"}, {"arguments", arguments}, {"cdpPipe", true}});
}

// Base64 lets the terminating NUL and other raw bytes travel inside a JSON string.
bool SessionHost::cdpWrite(const std::string& bytes) {
  nlohmann::json answer =
      request({{"command", "cdp-write"}, {"data", platform::base64Encode(bytes.data(), bytes.size())}});
  return answer.value("ok", false) == true;
}

std::optional<nlohmann::json> SessionHost::devtoolsAnswer(int id, int timeoutMs) {
  // One deadline covers all messages, so a stream of events cannot prolong the wait.
  Clock::time_point deadline = after(timeoutMs);
  while (auto message = data.message(deadline)) {
    if (message->is_object() && message->value("id", -1) == id) return message;
  }
  return std::nullopt;
}

std::string SessionHost::newProfile() {
  std::string profile = dir / ("profile-" + std::to_string(++profiles));
  if (mkdir(profile.c_str(), 0700) != 0 || chown(profile.c_str(), uid, gid) != 0) return "";
  return profile;
}

// Output is drained to its end before the wait, so the session cannot block on a full pipe while
// exiting.
bool SessionHost::finish() {
  test::closeInput(host);
  while (test::readLine(host, kWaitMs)) {
  }
  return test::waitExit(host, kWaitMs) == 0;
}

}  // namespace cordwell::bench
