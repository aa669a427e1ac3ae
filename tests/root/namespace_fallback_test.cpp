// Which failures to make the browser's namespaces let "init" go on with the cgroup alone:
// the decision itself, and a real session on a kernel that fails them one way or another.
#include "root/namespace_fallback.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/text/base64.h"
#include "support/host_session.h"
#include "support/namespace_refusal.h"
#include "support/process_helpers.h"
#include "support/temp_dir.h"

namespace cordwell {
namespace {

constexpr int kWaitMs = 20000;

TEST(NamespaceFallbackTest, OnlyTheKernelsRefusalFallsBack) {
  struct Case {
    int error;
    bool fallsBack;
  } cases[] = {
      // The kernel refuses: switched off, limited, forbidden, or not built in.
      {EPERM, true}, {EACCES, true}, {EINVAL, true}, {ENOSPC, true}, {EUSERS, true},
      // A shortage or a broken step: "init" fails instead of weakening the session.
      {EMFILE, false}, {ENFILE, false}, {EAGAIN, false}, {ENOMEM, false},
      {ECHILD, false}, {EIO, false}, {ENOENT, false}, {EINTR, false}, {0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kernelRefusedNamespaces(c.error), c.fallsBack) << std::strerror(c.error);
  }
}

// The reply to `request` (given the id "r"), skipping events.
std::optional<nlohmann::json> ask(test::HostedSession& session, nlohmann::json request) {
  request["id"] = "r";
  if (!test::writeRequest(session, request.dump())) return std::nullopt;
  while (std::optional<std::string> line = test::readLine(session, kWaitMs)) {
    nlohmann::json reply = nlohmann::json::parse(*line, nullptr, false);
    if (reply.is_object() && reply.value("id", "") == "r") return reply;
  }
  return std::nullopt;
}

TEST(NamespaceFallbackTest, InitFallsBackOnARefusalAndFailsOnAnythingElse) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  struct Case {
    int error;
    const char* detail;  // nullptr: "init" succeeds with the cgroup alone
  } cases[] = {{EPERM, nullptr}, {ENOSPC, nullptr}, {ENOMEM, "browser-namespaces"},
               {EMFILE, "browser-namespaces"}, {EAGAIN, "browser-namespaces"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    const int error = c.error;
    test::HostedSession session = test::startHosted([error] {
      if (!test::refuseNetworkNamespaces(error)) return 126;
      execl(CORDWELL_BINARY, CORDWELL_BINARY, "--test-session", static_cast<char*>(nullptr));
      return 127;
    });
    ASSERT_TRUE(test::readLine(session, kWaitMs));  // "ready"
    // The host's data pipe: a private directory with the socket listening in it.
    test::TempDir dir;
    const std::string pipe = dir.path() + "/cdp.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, pipe.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    const std::string token(32, 't');
    std::optional<nlohmann::json> reply =
        ask(session, {{"command", "init"},
                      {"executable", CORDWELL_FIXTURE_FAKE_BROWSER},
                      {"upstreamPort", 9},
                      {"dataPipeName", pipe},
                      {"dataPipeToken", platform::base64Encode(token.data(), token.size())}});
    ASSERT_TRUE(reply);
    if (c.detail == nullptr) {
      EXPECT_EQ(reply->value("ok", false), true) << *reply;
      std::optional<nlohmann::json> status = ask(session, {{"command", "status"}});
      ASSERT_TRUE(status);
      EXPECT_EQ((*status)["result"]["confinement"], "cgroup") << *status;
    } else {
      EXPECT_EQ(*reply, nlohmann::json({{"id", "r"},
                                        {"ok", false},
                                        {"code", "MAC_GUARD_REJECTED"},
                                        {"detail", c.detail}}));
      // The session goes on.
      std::optional<nlohmann::json> status = ask(session, {{"command", "status"}});
      ASSERT_TRUE(status);
      EXPECT_EQ(status->value("detail", ""), "not-initialized") << *status;
    }
    close(listener);
    test::closeInput(session);
    while (test::readLine(session, kWaitMs)) {
    }
    EXPECT_EQ(test::waitExit(session, kWaitMs), 0);
  }
}

}  // namespace
}  // namespace cordwell
