/*
 * Drives a session over its line-based JSON protocol from one thread, from start through init, the
 * first lease grant and a browser launch to shutdown. Once the session is ready, one loop reads
 * its output and also renews the lease, so the lease is kept up only while a call here is waiting.
 * The loop answers lease tickets itself and queues other lines in s.events, from which request
 * takes its own reply and which waitForEvent searches. startDriven must come first, then
 * initDriven before launchRecordingBrowser, and endDriven last.
 */
#include "support/driven_session.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/text/base64.h"
#include "support/browser_namespaces.h"
#include "support/read_exactly.h"

namespace cordwell::test {
namespace {

// Ordinary requests use bare numbers as ids, so these prefixes let takeLine tell renewal traffic
// apart although both draw on s.lastId: "lease-ticket-7" may be followed by "lease-grant-8".
constexpr char kLeaseTicket[] = "lease-ticket-";
constexpr char kLeaseGrant[] = "lease-grant-";
constexpr int64_t kLeaseSequence = 1;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool write(DrivenSession& s, const nlohmann::json& body) {
  return s.host.input >= 0 && writeRequest(s.host, body.dump());
}

nlohmann::json grantFor(const std::string& ticket, int leaseMs) {
  return {{"command", "grant"}, {"ticket", ticket}, {"sequence", kLeaseSequence},
          {"remainingMs", leaseMs}};
}

// A renewal every quarter of the lease: a ticket, and the grant once the ticket comes.
void renewIfDue(DrivenSession& s) {
  uint64_t now = clockMs(true);
  if (s.leaseMs <= 0 || !s.renewing || now < s.renewAtMs) return;
  // Counted from now, not from the missed due time, so a late call sends one ticket instead of a
  // burst. A lease of 8000 ms is renewed every 2000 ms.
  s.renewAtMs = now + static_cast<uint64_t>(s.leaseMs / 4);
  write(s, {{"id", kLeaseTicket + std::to_string(++s.lastId)}, {"command", "ticket"}});
}

// Takes one line in: the lease's own replies are acted on, everything else is an event.
// Returns the line's "id" when it has one.
std::string takeLine(DrivenSession& s, const std::string& line) {
  nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
  std::string id;
  if (message.is_object() && message.contains("id") && message["id"].is_string()) id = message["id"];
  if (startsWith(id, kLeaseTicket)) {
    // A refused ticket, or one arriving after renewal ended, is dropped without a grant; the
    // former is tried again at the next quarter.
    if (message.value("ok", false) && s.renewing) {
      nlohmann::json grant = grantFor(message["result"]["ticket"], s.leaseMs);
      grant["id"] = kLeaseGrant + std::to_string(++s.lastId);
      write(s, grant);
    }
    return id;
  }
  if (startsWith(id, kLeaseGrant)) return id;
  if (message.is_object() && message.value("type", "") == "stopped") s.renewing = false;
  // A line that is not JSON is kept as a JSON string, which the searches pass over because they
  // accept only objects.
  s.events.push_back(message.is_discarded() ? nlohmann::json(line) : message);
  return id;
}

// Reads lines until `done` or `timeoutMs`; true when `done` held.
template <typename Done>
bool pumpUntil(DrivenSession& s, int timeoutMs, Done done) {
  uint64_t deadline = clockMs(true) + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    // Tested before reading, so a condition that queued events already meet returns at once, and
    // again after each line, so the last one counts.
    if (done()) return true;
    renewIfDue(s);
    uint64_t now = clockMs(true);
    if (now >= deadline || s.host.ended) return false;
    // Waits of at most 50 ms let the loop renew the lease and retest conditions that no line
    // announces, such as a file appearing.
    uint64_t slice = std::min<uint64_t>(deadline - now, 50);
    if (auto line = readLine(s.host, static_cast<int>(slice))) takeLine(s, *line);
  }
}

}  // namespace

bool startDriven(DrivenSession& s, bool behindFakeHost) {
  if (!s.user.empty()) {
    s.host = startDelegatedSession(s.user, s.refuseNamespaces, s.binary);
  } else {
    s.host = behindFakeHost ? startFakeHost() : startTestSession(s.refuseNamespaces, s.binary);
  }
  if (s.host.pid <= 0) {
    ADD_FAILURE() << "no session started";
    return false;
  }
  // The fake host's own line precedes "ready" and is the source of the client's pid; without it,
  // the started process counts as the client.
  if (behindFakeHost) {
    auto line = readLine(s.host, 30000);
    nlohmann::json hello = nlohmann::json::parse(line.value_or(""), nullptr, false);
    if (!hello.is_object() || hello.value("type", "") != "host") {
      ADD_FAILURE() << "no host line: " << line.value_or("(none)");
      return false;
    }
    s.client = hello["clientPid"];
  } else {
    s.client = s.host.pid;
  }
  auto line = readLine(s.host, 30000);
  // A timeout becomes an empty text, which parses to a discarded value, so silence and malformed
  // output both fail the object check below.
  nlohmann::json ready = nlohmann::json::parse(line.value_or(""), nullptr, false);
  if (!ready.is_object() || ready.value("type", "") != "ready") {
    ADD_FAILURE() << "not ready: " << line.value_or("(none)");
    return false;
  }
  s.root = ready["nativePid"];
  s.watch = ready["watchPid"];
  if (!sessionOfAgent(s.root, s.dir, s.label)) {
    ADD_FAILURE() << "no session directory for the root agent " << s.root;
    return false;
  }
  return true;
}

// Lets time pass with the lease kept up, which a plain sleep would not do; returns early if the
// session's output ends.
void pump(DrivenSession& s, int ms) {
  pumpUntil(s, ms, [] { return false; });
}

std::optional<nlohmann::json> request(DrivenSession& s, nlohmann::json body, int timeoutMs) {
  std::string id = std::to_string(++s.lastId);
  body["id"] = id;
  if (!write(s, body)) return std::nullopt;
  // Only lines queued from here on can hold the reply, since nothing is read between the write and
  // the pump.
  size_t seen = s.events.size();
  std::optional<nlohmann::json> reply;
  pumpUntil(s, timeoutMs, [&] {
    for (; seen < s.events.size(); ++seen) {
      const nlohmann::json& event = s.events[seen];
      if (event.is_object() && event.value("id", "") == id) {
        // Copied before the erase, which invalidates the reference. Lines that arrived ahead of
        // the reply stay queued.
        reply = event;
        s.events.erase(s.events.begin() + static_cast<long>(seen));
        return true;
      }
    }
    return false;
  });
  return reply;
}

// Does not wait: the reply, if one comes, stays in s.events.
bool post(DrivenSession& s, nlohmann::json body) {
  body["id"] = std::to_string(++s.lastId);
  return write(s, body);
}

std::optional<nlohmann::json> waitForEvent(DrivenSession& s, const std::string& type,
                                           int timeoutMs) {
  // The search covers events queued before the call and leaves the match in place, so asking again
  // for the same type returns the same event.
  std::optional<nlohmann::json> found;
  pumpUntil(s, timeoutMs, [&] {
    for (const nlohmann::json& event : s.events) {
      if (event.is_object() && event.value("type", "") == type) {
        found = event;
        return true;
      }
    }
    return false;
  });
  return found;
}

namespace {

// The data pipe in a directory of the session's user: listened on here for a session
// run by root, by a process of the user otherwise.
bool listenForDataPipe(DrivenSession& s, const std::string& pipePath) {
  if (!s.user.empty()) {
    const passwd* account = getpwnam(s.user.c_str());
    s.userData = std::make_unique<UserDataPipe>();
    // Mode 0711 lets the user pass through the scratch directory without listing it. The 0700
    // directories inside change owner before the user's process starts, as it must create the
    // socket there.
    return account != nullptr && chmod(s.scratch.path().c_str(), 0711) == 0 &&
           chown(s.hostDir.c_str(), account->pw_uid, account->pw_gid) == 0 &&
           chown(s.browserDir.c_str(), account->pw_uid, account->pw_gid) == 0 &&
           s.userData->start(pipePath, account->pw_uid, account->pw_gid);
  }
  s.dataListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Stopping one byte short keeps the zeroed last byte as the terminator.
  pipePath.copy(address.sun_path, sizeof address.sun_path - 1);
  // Listening before init is sent lets the agent's connection wait in the backlog until
  // tokenPresented accepts it.
  return bind(s.dataListener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         listen(s.dataListener, 4) == 0;
}

// The token the root agent presents first on the data pipe.
bool tokenPresented(DrivenSession& s, const std::string& token) {
  if (s.userData) {
    return s.userData->read(token.size(), std::chrono::steady_clock::now() + std::chrono::seconds(30)) == token;
  }
  s.dataFd = accept4(s.dataListener, nullptr, nullptr, SOCK_CLOEXEC);
  // Sized to the token, so bytes that follow it stay unread in the pipe.
  std::string presented(token.size(), '\0');
  return s.dataFd >= 0 && readExactly(s.dataFd, presented.data(), presented.size()) &&
         presented == token;
}

}  // namespace

bool initDriven(DrivenSession& s, const std::string& executable, uint16_t upstreamPort,
                int leaseMs) {
  s.hostDir = s.scratch / "host";
  s.browserDir = s.scratch / "browser";
  std::string pipePath = s.hostDir + "/cdp.sock";
  if (mkdir(s.hostDir.c_str(), 0700) != 0 || mkdir(s.browserDir.c_str(), 0700) != 0 ||
      !listenForDataPipe(s, pipePath)) {
    ADD_FAILURE() << "data pipe listener";
    return false;
  }
  // Sent as base64 but expected raw on the pipe: 32 bytes there, 44 characters in the request.
  std::string token(32, 'd');
  auto init = request(s, {{"command", "init"},
                          {"executable", executable},
                          {"upstreamPort", upstreamPort},
                          {"dataPipeName", pipePath},
                          {"dataPipeToken", platform::base64Encode(token.data(), token.size())}});
  if (!init || !init->value("ok", false)) {
    ADD_FAILURE() << "init: " << (init ? init->dump() : "(no reply)");
    return false;
  }
  if (!tokenPresented(s, token)) {
    ADD_FAILURE() << "the data pipe did not present the token";
    return false;
  }
  auto ticket = request(s, {{"command", "ticket"}});
  auto grant = ticket ? request(s, grantFor((*ticket)["result"]["ticket"], leaseMs))
                      : std::nullopt;
  if (!grant || !grant->value("ok", false)) {
    ADD_FAILURE() << "grant: " << (grant ? grant->dump() : "(no reply)");
    return false;
  }
  // Set only after the first grant is accepted, since a positive leaseMs is what turns renewal on.
  s.leaseMs = leaseMs;
  s.renewAtMs = clockMs(true) + static_cast<uint64_t>(leaseMs / 4);
  return true;
}

std::optional<BrowserRecord> launchRecordingBrowser(DrivenSession& s,
                                                    std::vector<std::string> arguments,
                                                    nlohmann::json extra) {
  std::string recordPath = s.browserDir + "/record";
  arguments.push_back("--record=" + recordPath);
  nlohmann::json launch = {{"command", "launch"}, {"arguments", arguments}, {"cdpPipe", true}};
  // Keys in extra replace whole values: an "arguments" entry there would drop the --record option
  // added above.
  launch.update(extra);
  // Appended after the merge, so grants from extra are kept and the browser can still write its
  // record.
  launch["grants"].push_back({{"path", s.browserDir}, {"writable", true}});
  auto reply = request(s, launch);
  if (!reply || !reply->value("ok", false)) {
    ADD_FAILURE() << "launch: " << (reply ? reply->dump() : "(no reply)");
    return std::nullopt;
  }
  s.browser = (*reply)["result"]["pid"];
  BrowserRecord record;
  // The launch reply may come before the record is written, so the file is polled while the lease
  // is kept up.
  pumpUntil(s, 30000, [&] { return (record = readRecord(recordPath)).present; });
  if (!record.present) {
    ADD_FAILURE() << "the fake browser wrote no record";
    return std::nullopt;
  }
  translateRecordPids(record, s.browser);
  return record;
}

int endDriven(DrivenSession& s, int timeoutMs) {
  closeInput(s.host);
  // Drains output until it ends, so the session is not blocked on a full pipe while exiting. The
  // wait below has its own timeout, so 30000 ms here can mean 60000 in all.
  pumpUntil(s, timeoutMs, [] { return false; });
  int status = waitExit(s.host, timeoutMs);
  if (s.dataFd >= 0) close(s.dataFd);
  if (s.dataListener >= 0) close(s.dataListener);
  // Reset so that a second call does not close descriptor numbers that may have been reused.
  s.dataFd = s.dataListener = -1;
  return status;
}

}  // namespace cordwell::test
