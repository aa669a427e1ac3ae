#pragma once
// The host's side of a whole session for the benchmarks: the client session's pipes, the
// data pipe, and a host's requests from "init" to "launch" and "cdp-write". A session
// for the fake browser runs as root with the data pipe read here; one for real Chromium
// runs as an unprivileged user (see support/user_host.h).
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/host_session.h"
#include "support/temp_dir.h"
#include "support/user_host.h"

namespace cordwell::bench {

inline constexpr const char* kChromium = "/usr/lib/chromium/chromium";
inline constexpr const char* kChromiumUser = "nobody";
inline constexpr int kWaitMs = 60000;

// Chromium's own arguments for a quiet headless run in `profile`.
std::vector<std::string> chromiumArguments(const std::string& profile);

// A DevTools command with this id, NUL-terminated as on the pipe.
std::string devtoolsMessage(int id, const std::string& method);

struct SessionHost {
  SessionHost() = default;
  SessionHost(const SessionHost&) = delete;
  SessionHost& operator=(const SessionHost&) = delete;
  ~SessionHost();

  // Starts the session (as `user`, or as root when empty) and reads its "ready" line.
  bool start(const std::string& user = "");
  // The two halves of `start`, for sessions started together: the client process, and
  // then its first line, which must be "ready".
  bool begin(const std::string& user = "");
  bool acceptReady(const std::optional<std::string>& line);
  // Profiles and the data pipe for `user` from here on, without starting a session.
  bool forUser(const std::string& user);
  // "init" for `executable`, the data pipe's token, then a lease of five minutes.
  bool init(const std::string& executable);
  // The reply to one request (events in between are passed over); null when none came.
  nlohmann::json request(nlohmann::json body);
  // Writes the request line only; its reply is read with `reply`.
  bool post(nlohmann::json body);
  nlohmann::json reply();
  // "launch" with the DevTools pipe.
  nlohmann::json launch(const std::vector<std::string>& arguments);
  // One "cdp-write" of `bytes` (at most one chunk); true when the root agent wrote them.
  bool cdpWrite(const std::string& bytes);
  // The DevTools answer with this id from the data pipe, events passed over.
  std::optional<nlohmann::json> devtoolsAnswer(int id, int timeoutMs = kWaitMs);
  // A fresh profile directory that the session's user owns.
  std::string newProfile();
  // Closes the session's input and waits for its end; true when it ended cleanly.
  bool finish();

  test::TempDir dir;
  test::HostedSession host;
  test::UserDataPipe data;  // bytes of the data pipe (the connection itself when root)
  int dataListener = -1;
  pid_t rootPid = -1;
  pid_t watchPid = -1;
  uid_t uid = 0;
  gid_t gid = 0;
  int lastId = 0;
  int profiles = 0;
};

}  // namespace cordwell::bench
