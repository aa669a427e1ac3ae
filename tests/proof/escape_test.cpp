// A launched browser that tries to outlive its session: its processes detach, re-parent,
// ignore signals, multiply, try to leave the session's cgroup or to reach the network
// without the proxy. Whichever way the session ends, none of them survives it: in the
// browser's namespaces, and with the cgroup alone on a kernel that refuses them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/cgroup/cgroup_members.h"
#include "platform/cgroup/cgroup_mount.h"
#include "support/driven_session.h"
#include "support/loopback_listener.h"
#include "support/process_helpers.h"
#include "support/test_processes.h"

namespace cordwell::test {
namespace {

constexpr int kLeaseMs = 60000;
constexpr int kWaitMs = 30000;

// Where the escaping processes end up. Wherever that is, they are members of the session:
// listed by "status" and killed by its group stop.
enum class Lands {
  inTheSession,     // in the browser's cgroup, whatever else they did
  refused,          // their moves out of the browser's cgroup were refused
  belowTheSession,  // in a cgroup they made inside the browser's
};

struct Escape {
  const char* attempt;  // the escaping browser's "--escape" value
  size_t processes;     // how many processes it leaves running
  Lands lands;          // with the cgroup alone
  Lands inNamespaces;   // with the browser's namespaces, where no cgroup mount is in view
  // Whether its processes keep the session's user. Those that become another user are
  // no members (membership is of the session's user); the end of the session's jobs
  // ends them.
  bool sessionUser = true;
};

const Escape kEscapes[] = {
    {"double-fork", 1, Lands::inTheSession, Lands::inTheSession},
    {"daemon", 1, Lands::inTheSession, Lands::inTheSession},
    {"process-group", 1, Lands::inTheSession, Lands::inTheSession},
    {"ignore-signals", 1, Lands::inTheSession, Lands::inTheSession},
    {"fork-loop", 32, Lands::inTheSession, Lands::inTheSession},
    {"leave-cgroup", 2, Lands::refused, Lands::refused, false},
    {"nested-cgroup", 1, Lands::belowTheSession, Lands::refused},
};

// A session running the escaping browser, launched with `arguments`.
struct EscapingSession {
  DrivenSession session;
  BrowserRecord record;
  std::vector<pid_t> pids;  // everything that must be gone at the end
};

// With `namespaces` false the session runs on a kernel that refuses the browser's
// namespaces, and says so.
void launchEscaping(EscapingSession& e, std::vector<std::string> arguments,
                    bool closeNetworkFirst, bool namespaces) {
  signal(SIGPIPE, SIG_IGN);
  e.session.refuseNamespaces = !namespaces;
  ASSERT_TRUE(startDriven(e.session, false));
  ASSERT_TRUE(initDriven(e.session, CORDWELL_FIXTURE_ESCAPING_BROWSER, 9, kLeaseMs));
  auto status = request(e.session, {{"command", "status"}});
  ASSERT_TRUE(status && status->value("ok", false));
  ASSERT_EQ((*status)["result"]["confinement"], namespaces ? "namespaces" : "cgroup") << *status;
  if (closeNetworkFirst) {
    auto closed = request(e.session, {{"command", "network"}, {"enabled", false}});
    ASSERT_TRUE(closed && closed->value("ok", false));
  }
  arguments.push_back("--cgroup-mount=" + platform::cgroup2Mount()->path);
  auto record = launchRecordingBrowser(e.session, arguments);
  ASSERT_TRUE(record);
  e.record = *record;
  e.pids = {e.session.client, e.session.root, e.session.watch, e.session.browser};
  for (const BrowserRecord::Escapee& escapee : e.record.escapees) e.pids.push_back(escapee.pid);
}

bool listed(const nlohmann::json& processes, int pid) {
  for (const nlohmann::json& process : processes) {
    if (process.value("pid", 0) == pid) return true;
  }
  return false;
}

void endAndExpectNothingLeft(EscapingSession& e) {
  EXPECT_EQ(endDriven(e.session, kWaitMs), 0);
  EXPECT_EQ(leftovers(e.session.dir, e.session.label, e.pids, kWaitMs), "");
}

class Escapes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { CORDWELL_REQUIRE_CGROUPS_OR_SKIP(); }
  bool namespaces() const { return GetParam(); }
};

TEST_P(Escapes, EveryEscapingProcessDiesWithTheSession) {
  for (const Escape& escape : kEscapes) {
    for (bool killRoot : {false, true}) {
      SCOPED_TRACE(std::string(escape.attempt) + (killRoot ? ", root agent killed" : ", stop"));
      EscapingSession e;
      ASSERT_NO_FATAL_FAILURE(
          launchEscaping(e, {std::string("--escape=") + escape.attempt}, false, namespaces()));
      ASSERT_EQ(e.record.escapees.size(), escape.processes);
      Lands lands = namespaces() ? escape.inNamespaces : escape.lands;

      // Whatever it tried, every escapee is still in the browser's cgroup below the
      // session's, or below that; an attempt to leave it was refused.
      std::string coalition = platform::cgroupOf(e.session.root) + "/browser/processes";
      for (const BrowserRecord::Escapee& escapee : e.record.escapees) {
        std::string cgroup = platform::cgroupOf(escapee.pid);
        if (lands == Lands::belowTheSession) {
          EXPECT_EQ(cgroup.rfind(coalition + "/", 0), 0u) << cgroup;
        } else {
          EXPECT_EQ(cgroup, coalition) << escapee.pid;
        }
        if (lands == Lands::refused) {
          // ENOENT or EROFS: in the browser's namespaces every cgroup mount is covered by
          // an empty read-only directory.
          EXPECT_TRUE(escapee.result == EACCES || escapee.result == EPERM ||
                      (namespaces() && (escapee.result == ENOENT || escapee.result == EROFS)))
              << escapee.result;
        } else {
          EXPECT_EQ(escapee.result, 0);
        }
      }

      // Wherever it went inside the session's subtree, "status" lists every escapee.
      auto status = request(e.session, {{"command", "status"}});
      ASSERT_TRUE(status && status->value("ok", false)) << status.value_or(nullptr);
      for (const BrowserRecord::Escapee& escapee : e.record.escapees) {
        if (!escape.sessionUser) continue;
        EXPECT_TRUE(listed((*status)["result"]["processes"], escapee.pid))
            << escapee.pid << " missing from " << (*status)["result"]["processes"];
      }

      if (killRoot) {
        ASSERT_EQ(kill(e.session.root, SIGKILL), 0);
      } else {
        ASSERT_TRUE(post(e.session, {{"command", "stop"}}));
      }
      auto stopped = waitForEvent(e.session, "stopped", kWaitMs);
      ASSERT_TRUE(stopped);
      EXPECT_EQ((*stopped)["processesStopped"], true) << *stopped;
      EXPECT_EQ((*stopped)["reason"], killRoot ? "guardian-exited" : "requested") << *stopped;
      // The group stop itself killed them: by the time the stopped line is out, not later
      // when the session's jobs are booted out.
      for (const BrowserRecord::Escapee& escapee : e.record.escapees) {
        if (!escape.sessionUser) continue;
        EXPECT_TRUE(exitedOrZombie(escapee.pid)) << escapee.pid << " outlived the group stop";
      }
      endAndExpectNothingLeft(e);
    }
  }
}

// The relay and its gate govern the connections the browser makes through the proxy
// switches that the launch sets. In its own network namespace the browser has nothing
// else: a process that connects by itself to a listener on the machine's loopback
// reaches nothing. With the cgroup alone it reaches any address the machine reaches,
// even with the gate closed: that is what "confinement": "cgroup" does not contain.
TEST_P(Escapes, ADirectConnectionReachesTheMachineOnlyWithoutTheNamespaces) {
  LoopbackListener listener;
  EscapingSession e;
  ASSERT_NO_FATAL_FAILURE(launchEscaping(
      e, {"--escape=direct-connection", "--connect=" + std::to_string(listener.port)}, true,
      namespaces()));
  ASSERT_EQ(e.record.escapees.size(), 1u);
  if (namespaces()) {
    EXPECT_NE(e.record.escapees[0].result, 0) << "the direct connection went through";
    EXPECT_FALSE(listener.pending());
  } else {
    EXPECT_EQ(e.record.escapees[0].result, 0)
        << "the direct connection was refused: " << e.record.escapees[0].result;
  }
  endAndExpectNothingLeft(e);
}

INSTANTIATE_TEST_SUITE_P(Confinements, Escapes, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Namespaces" : "CgroupAlone";
                         });

}  // namespace
}  // namespace cordwell::test
