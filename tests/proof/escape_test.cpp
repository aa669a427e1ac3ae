// A launched browser that tries to outlive its session: its processes detach, re-parent,
// ignore signals, multiply, try to leave the session's cgroup or to reach the network
// without the proxy. Whichever way the session ends, none of them survives it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ownership/test_processes.h"
#include "platform/cgroup_members.h"
#include "platform/cgroup_mount.h"
#include "support/driven_session.h"
#include "support/loopback_listener.h"
#include "support/process_helpers.h"

namespace cordwell::test {
namespace {

constexpr int kLeaseMs = 60000;
constexpr int kWaitMs = 30000;

// Where the escaping processes end up. Wherever that is, they are members of the session:
// listed by "status" and killed by its group stop.
enum class Lands {
  inTheSession,     // in the session's cgroup, whatever else they did
  refused,          // their moves out of the session's cgroup were refused
  belowTheSession,  // in a cgroup they made inside the session's
};

struct Escape {
  const char* attempt;  // the escaping browser's "--escape" value
  size_t processes;     // how many processes it leaves running
  Lands lands;
  // Whether its processes keep the session's user. Those that become another user are
  // no members (membership is of the session's user); the end of the session's jobs
  // ends them.
  bool sessionUser = true;
};

const Escape kEscapes[] = {
    {"double-fork", 1, Lands::inTheSession},   {"daemon", 1, Lands::inTheSession},
    {"process-group", 1, Lands::inTheSession}, {"ignore-signals", 1, Lands::inTheSession},
    {"fork-loop", 32, Lands::inTheSession},    {"leave-cgroup", 2, Lands::refused, false},
    {"nested-cgroup", 1, Lands::belowTheSession},
};

// A session running the escaping browser, launched with `arguments`.
struct EscapingSession {
  DrivenSession session;
  BrowserRecord record;
  std::vector<pid_t> pids;  // everything that must be gone at the end
};

void launchEscaping(EscapingSession& e, std::vector<std::string> arguments,
                    bool closeNetworkFirst) {
  signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(startDriven(e.session, false));
  ASSERT_TRUE(initDriven(e.session, CORDWELL_FIXTURE_ESCAPING_BROWSER, 9, kLeaseMs));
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

TEST(Escapes, EveryEscapingProcessDiesWithTheSession) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  for (const Escape& escape : kEscapes) {
    for (bool killRoot : {false, true}) {
      SCOPED_TRACE(std::string(escape.attempt) + (killRoot ? ", root agent killed" : ", stop"));
      EscapingSession e;
      ASSERT_NO_FATAL_FAILURE(launchEscaping(e, {std::string("--escape=") + escape.attempt}, false));
      ASSERT_EQ(e.record.escapees.size(), escape.processes);

      // Whatever it tried, every escapee is still in the session's cgroup, or below it;
      // an attempt to leave it was refused.
      std::string coalition = platform::cgroupOf(e.session.root);
      for (const BrowserRecord::Escapee& escapee : e.record.escapees) {
        std::string cgroup = platform::cgroupOf(escapee.pid);
        if (escape.lands == Lands::belowTheSession) {
          EXPECT_EQ(cgroup.rfind(coalition + "/", 0), 0u) << cgroup;
        } else {
          EXPECT_EQ(cgroup, coalition) << escapee.pid;
        }
        if (escape.lands == Lands::refused) {
          EXPECT_TRUE(escapee.result == EACCES || escapee.result == EPERM) << escapee.result;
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

// What the session does not contain: it stops the browser's processes, but it does not
// cut them off the network. The relay and its gate govern only the connections the
// browser makes through the proxy switches that the launch sets (and the argument
// vetting keeps); a process that connects by itself reaches any address the machine
// reaches, here a listener on loopback outside the session, even with the gate closed.
TEST(Escapes, ADirectConnectionIsNotStoppedByTheClosedGate) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  LoopbackListener listener;
  EscapingSession e;
  ASSERT_NO_FATAL_FAILURE(launchEscaping(
      e, {"--escape=direct-connection", "--connect=" + std::to_string(listener.port)},
      true));
  ASSERT_EQ(e.record.escapees.size(), 1u);
  EXPECT_EQ(e.record.escapees[0].result, 0)
      << "the direct connection was refused: " << e.record.escapees[0].result;
  endAndExpectNothingLeft(e);
}

}  // namespace
}  // namespace cordwell::test
