#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/base64.h"
#include "root/command_fixture.h"
#include "support/browser_namespaces.h"
#include "support/failure_code.h"
#include "support/loopback_listener.h"

namespace cordwell::test {
namespace {

using Json = nlohmann::json;

// Connects to the proxy listener, from inside the browser's network namespace `netFd`,
// and waits for the end of the stream: without a lease the connection is accepted and
// closed at once, and then its thread is done.
bool acceptedAndClosed(int netFd, int port) {
  int fd = connectLoopbackIn(netFd, port);
  if (fd < 0) return false;
  struct timeval limit = {20, 0};  // an admitted connection would stay open
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  // Only an orderly end of the stream makes read return 0. A timeout or a reset returns -1 and so
  // counts as not closed.
  bool closed = read(fd, &byte, 1) == 0;
  close(fd);
  return closed;
}

TEST_F(SessionCommandTest, BeforeInitOnlyStopAndInitAreServed) {
  start();
  for (const char* command : {"status", "ticket", "grant", "network", "phase", "launch",
                              "no-such-command"}) {
    EXPECT_EQ(rejection({{"command", command}}), "not-initialized") << command;
  }
  EXPECT_EQ(rejection({{"command", 5}}), "string");
  EXPECT_EQ(rejection({{"command", std::string("st\0op", 5)}}), "string");
  write(R"({"id": "s", "command": "stop"})" "\n");
  ASSERT_TRUE(stoppedWith("requested"));
  std::optional<Json> reply = nextLine();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, Json({{"id", "s"}, {"ok", true}, {"result", Json::object()}}));
  ASSERT_TRUE(waitForRunEnd());
}

TEST_F(SessionCommandTest, InitSendsTheTokenFirstAndOpensTheListener) {
  start();
  int port = init();
  EXPECT_GT(port, 0);
  // Where the kernel grants the browser's namespaces, the listener is reached from
  // there only.
  int netFd = locked([&] { return session->sandbox.netFd; });
  EXPECT_EQ(locked([&] { return session->browserNetworkIsolated; }), netFd >= 0);
  EXPECT_TRUE(acceptedAndClosed(netFd, port)) << "no lease yet";
  if (netFd >= 0) {
    EXPECT_LT(connectLoopback(port), 0) << "the listener is reached from outside";
  }
  EXPECT_TRUE(locked([&] { return session->initialized; }));
  EXPECT_EQ(record->progressMs.load(), nowMs()) << "the stall clock starts at init";
  EXPECT_EQ(rejection(initRequest()), "already-initialized");
  EXPECT_EQ(rejection({{"command", "Status"}}), "unknown-command") << "names are exact bytes";
  EXPECT_EQ(rejection({{"command", "cdp-writes"}}), "unknown-command");
}

TEST_F(SessionCommandTest, InitRefusesEachBadArgument) {
  writeFile(dir / "plain", "#!/bin/sh\n", 0644);
  std::string open = dir / "open";
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask: under 077 the directory would come out as 0700, which counts
  // as private, and its row below would test nothing. chmod sets the bits regardless.
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  // A token must decode to exactly 32 bytes, so these two miss by one byte on either side.
  std::string token31 = platform::base64Encode(token.data(), 31);
  std::string token33 = platform::base64Encode((token + "x").data(), 33);
  const std::string whole = platform::base64Encode(token.data(), 32);
  // Joined, not inserted: GCC 12 at -O3 wrongly warns (-Wrestrict) about the insert.
  const std::string broken = whole.substr(0, 20) + "\n" + whole.substr(20);
  // Each row replaces one key of an otherwise proper "init", so the expected detail can come only
  // from that value. The upstream port rows sit just outside 1 to 65535.
  struct Case {
    const char* key;
    Json value;
    const char* expected;
  } cases[] = {
      {"executable", "bin/sh", "executable"},
      {"executable", dir / "missing", "executable"},
      {"executable", dir / "plain", "executable"},
      {"executable", dir.path(), "executable"},
      {"executable", "", "executable"},
      {"executable", 7, "string"},
      {"upstreamPort", 0, "port"},
      {"upstreamPort", 65536, "port"},
      {"upstreamPort", -1, "port"},
      {"dataPipeName", dir / "cdp.sockx", "data-directory"},
      {"dataPipeName", dir / "xcdp.sock", "data-directory"},
      {"dataPipeName", dir / "CDP.sock", "data-directory"},
      {"dataPipeName", "cdp.sock", "data-directory"},
      {"dataPipeName", "/cdp.sock", "data-directory"},
      {"dataPipeName", open + "/cdp.sock", "data-directory"},
      {"dataPipeName", dir / "missing/cdp.sock", "data-directory"},
      {"dataPipeToken", token31, "data-token"},
      {"dataPipeToken", token33, "data-token"},
      {"dataPipeToken", broken, "data-token"},
      {"dataPipeToken", "", "data-token"},
  };
  start();
  for (const Case& c : cases) {
    Json request = initRequest();
    request[c.key] = c.value;
    EXPECT_EQ(rejection(request), c.expected) << c.key << " = " << c.value.dump();
  }
  // A refused "init" leaves nothing half done: no descriptor stays open and the session still
  // counts as uninitialized, which is what lets the next attempt start over.
  EXPECT_FALSE(locked([&] { return session->initialized; }));
  EXPECT_EQ(locked([&] { return session->dataFd; }), -1);
  EXPECT_EQ(locked([&] { return session->listenerFd; }), -1);
  // A private directory where nobody listens: the connect fails, and a repeated
  // "init" is carried out afresh.
  std::string quiet = dir / "quiet";
  // Mode 0700 gets this directory past the "data-directory" check, so the failure is the connect
  // itself.
  ASSERT_EQ(mkdir(quiet.c_str(), 0700), 0);
  Json request = initRequest();
  request["dataPipeName"] = quiet + "/cdp.sock";
  EXPECT_EQ(rejection(request), "socket-connect");
  EXPECT_EQ(locked([&] { return session->dataFd; }), -1);
  // The highest port is accepted, the counterpart of the refused 65536.
  init(65535);
  EXPECT_EQ(locked([&] { return session->upstreamPort; }), 65535);
}

TEST_F(SessionCommandTest, StatusShowsTheFifteenKeys) {
  start();
  init();
  Json status = result({{"command", "status"}});
  EXPECT_EQ(status.size(), 15u) << status.dump();
  bool made = locked([&] { return session->sandbox.made(); });
  EXPECT_EQ(status["confinement"], made ? "namespaces" : "cgroup");
  // This kernel grants all of it wherever it grants the namespaces.
  Json isolated = {{"filesystem", "view"}, {"ipc", "private"}, {"systemCallFilter", true}};
  Json shared = {{"filesystem", "shared"}, {"ipc", "shared"}, {"systemCallFilter", false}};
  EXPECT_EQ(status["isolation"], made ? isolated : shared);
  // Before a launch nothing is set on a browser: what the cgroup holds, and no OOM score.
  EXPECT_EQ(status["limits"]["oomScoreAdj"], nullptr) << status.dump();
  EXPECT_EQ(status["limits"]["memory"]["max"], nullptr) << status.dump();
  EXPECT_TRUE(status["limits"]["tasks"]["by"] == "pids" || status["limits"]["tasks"]["by"] == nullptr)
      << status.dump();
  EXPECT_EQ(status["networkPolicy"], (Json{{"rules", 0}, {"refused", 0}, {"unreported", 0}}));
  EXPECT_EQ(status["launched"], false);
  EXPECT_EQ(status["remainingMs"], 0);
  EXPECT_EQ(status["phase"], "preparing");
  EXPECT_EQ(status["networkEnabled"], true);
  EXPECT_EQ(status["sockets"], 0);
  // The test's record names no real coalition; the whole session shows real values.
  EXPECT_TRUE(status["ownershipConfirmed"].is_boolean());
  EXPECT_EQ(status["processes"], Json::array());
  EXPECT_EQ(status["ownershipPauses"], 0);
  EXPECT_EQ(status["ownershipRecoveries"], 0);
  EXPECT_EQ(status["ownershipLongestPauseMs"], 0);
  EXPECT_EQ(status["ownershipSampleIssue"], "");

  ASSERT_EQ(lease(60000)["ok"], true);
  result({{"command", "phase"}, {"phase", "restoring"}, {"stage", 1}});
  result({{"command", "network"}, {"enabled", false}});
  advanceKeepingWatch(500);
  status = result({{"command", "status"}});
  EXPECT_EQ(status["remainingMs"], 59000 - 500);
  EXPECT_EQ(status["phase"], "restoring");
  EXPECT_EQ(status["networkEnabled"], false);
}

// A grant needs a positive sequence and 1 to 300000 ms, and 1000 ms are taken off what it asks
// for. Asking for 1000 therefore leaves 0 and is expired, while 300000 leaves 299000. The rows
// share one session and their order matters: once a grant has succeeded with sequence 5, a 6 is
// refused.
TEST_F(SessionCommandTest, GrantRules) {
  start();
  init();
  struct Case {
    const char* name;
    int64_t sequence;
    int64_t remainingMs;
    const char* expected;
  } cases[] = {
      {"sequence 0", 0, 60000, "invalid-grant"},
      {"negative sequence", -5, 60000, "invalid-grant"},
      {"remainingMs 0", 5, 0, "invalid-grant"},
      {"remainingMs 300001", 5, 300001, "invalid-grant"},
      {"remainingMs 1000", 5, 1000, "expired-grant"},
      {"remainingMs 1", 5, 1, "expired-grant"},
      {"first valid grant fixes the sequence", 5, 300000, "ok"},
      {"changed sequence", 6, 60000, "invalid-grant"},
      {"same sequence, earlier deadline", 5, 60000, "ok"},
  };
  for (const Case& c : cases) {
    Json reply = lease(c.remainingMs, c.sequence);
    // Success and failure replies have different keys, so both are reduced to one word that the
    // table can hold.
    std::string got = reply["ok"] == true ? "ok" : reply["detail"].get<std::string>();
    EXPECT_EQ(got, c.expected) << c.name;
    if (got == "ok") {
      // Deadlines only move later: the earlier one leaves 299000 ms.
      EXPECT_EQ(reply["result"]["remainingMs"], 299000) << c.name;
    }
  }
  EXPECT_EQ(record->leaseUntilMs.load(), nowMs() + 299000);
  EXPECT_EQ(locked([&] { return session->leaseSequence; }), 5);

  // A ticket is used up by its first grant, successful or not.
  std::string ticket = result({{"command", "ticket"}})["ticket"];
  EXPECT_EQ(ticket.size(), 36u);
  Json grant = {{"command", "grant"}, {"ticket", ticket}, {"sequence", 5}, {"remainingMs", 1000}};
  // Asking for 1000 ms leaves nothing after the deduction, so this grant fails, yet it spends the
  // ticket: the retry with a good duration is refused for the ticket, not the time.
  EXPECT_EQ(rejection(grant), "expired-grant");
  grant["remainingMs"] = 60000;
  EXPECT_EQ(rejection(grant), "invalid-ticket");
  EXPECT_EQ(rejection({{"command", "grant"}, {"sequence", 5}, {"remainingMs", 60000}}), "string");
}

// The deadline is the ticket's issue time plus the asked duration less 1000 ms, so time spent
// between ticket and grant is charged to the lease. In the first case 3000 - 1000 - 2000 leaves 0,
// which is expired; in the second 10000 - 1000 - 1000 leaves 8000.
TEST_F(SessionCommandTest, TheLeaseCountsFromTheTicketsIssue) {
  start();
  init();
  std::string ticket = result({{"command", "ticket"}})["ticket"];
  advanceKeepingWatch(2000);
  Json grant = {{"command", "grant"}, {"ticket", ticket}, {"sequence", 1}, {"remainingMs", 3000}};
  EXPECT_EQ(rejection(grant), "expired-grant") << "issued 2000 ms ago, 3000 - 1000 asked";
  ticket = result({{"command", "ticket"}})["ticket"];
  advanceKeepingWatch(1000);
  grant["ticket"] = ticket;
  grant["remainingMs"] = 10000;
  EXPECT_EQ(result(grant)["remainingMs"], 8000);
}

TEST_F(SessionCommandTest, TheThirtyFourthTicketEmptiesTheTable) {
  start();
  init();
  std::vector<std::string> tickets;
  for (int i = 0; i < 34; ++i) tickets.push_back(result({{"command", "ticket"}})["ticket"]);
  // The table held 33 tickets when the last one was asked for. It was emptied first and then took
  // the new ticket, hence a size of 1.
  EXPECT_EQ(locked([&] { return session->tickets.size(); }), 1u);
  // The first and the thirty-third ticket, the two ends of the range that was dropped.
  for (int i : {0, 32}) {
    Json grant = {{"command", "grant"}, {"ticket", tickets[i]}, {"sequence", 1},
                  {"remainingMs", 60000}};
    EXPECT_EQ(rejection(grant), "invalid-ticket") << "ticket " << i + 1;
  }
  Json grant = {{"command", "grant"}, {"ticket", tickets[33]}, {"sequence", 1},
                {"remainingMs", 60000}};
  EXPECT_EQ(rejection(grant), "ok");
}

TEST_F(SessionCommandTest, NetworkRules) {
  start();
  init();
  // Only a JSON boolean will do; numbers and strings are not converted.
  EXPECT_EQ(rejection({{"command", "network"}, {"enabled", 1}}), "network-value");
  EXPECT_EQ(rejection({{"command", "network"}, {"enabled", "true"}}), "network-value");
  EXPECT_EQ(rejection({{"command", "network"}}), "network-value");
  EXPECT_EQ(rejection({{"command", "network"}, {"enabled", true}}), "network-without-lease");
  // Switching off needs no lease, unlike switching on, so the network can be cut at any point
  // after init.
  EXPECT_EQ(result({{"command", "network"}, {"enabled", false}})["networkEnabled"], false);
  EXPECT_FALSE(locked([&] { return session->networkAllowed; }));
  ASSERT_EQ(lease(60000)["ok"], true);
  EXPECT_EQ(result({{"command", "network"}, {"enabled", true}})["networkEnabled"], true);
  EXPECT_TRUE(locked([&] { return session->networkAllowed; }));
}

TEST_F(SessionCommandTest, PhaseAndProgress) {
  start();
  init();
  uint64_t initAt = nowMs();
  EXPECT_EQ(rejection({{"command", "phase"}, {"phase", "Running"}}), "phase");
  EXPECT_EQ(rejection({{"command", "phase"}, {"phase", "done"}}), "phase");
  EXPECT_EQ(rejection({{"command", "phase"}}), "string");
  EXPECT_EQ(rejection({{"command", "phase"}, {"phase", "restoring"}, {"stage", -1}}),
            "progress-regressed");
  EXPECT_EQ(rejection({{"command", "phase"}, {"phase", "restoring"}, {"units", -1}}),
            "progress-regressed");

  // Progress is the pair of stage and units, compared stage first. Going from (1, 50) to (2, 0) is
  // progress although the units fall, and a repeated (2, 0) is not. The last row sends its numbers
  // as strings, which are read as (2, 7).
  struct Step {
    const char* phase;
    Json stage, units;
    bool progress;
  } steps[] = {
      {"restoring", nullptr, nullptr, false},  // missing numbers read as (0, 0)
      {"restoring", 1, 50, true},
      {"running", 2, 0, true},
      {"handoff", 2, 0, false},  // a phase change alone is not progress
      {"handoff", "2", "7", true},
  };
  for (const Step& s : steps) {
    // Time has to move before each step, or a restarted stall clock could not be told from one
    // left alone.
    advanceKeepingWatch(100);
    Json request = {{"command", "phase"}, {"phase", s.phase}};
    // A null in the table means that the key is left out of the request, not sent as null.
    if (!s.stage.is_null()) request["stage"] = s.stage;
    if (!s.units.is_null()) request["units"] = s.units;
    uint64_t before = record->progressMs.load();
    EXPECT_EQ(result(request)["phase"], s.phase);
    EXPECT_EQ(record->progressMs.load(), s.progress ? nowMs() : before) << request.dump();
    EXPECT_EQ(record->phaseRunning.load(), std::string(s.phase) == "running" ? 1u : 0u);
  }
  EXPECT_GT(record->progressMs.load(), initAt);
  // Stage 1 is behind stage 2 however many units come with it, so 99 does not help; the next
  // request fails on units alone, 6 after 7.
  EXPECT_EQ(rejection({{"command", "phase"}, {"phase", "handoff"}, {"stage", 1}, {"units", 99}}),
            "progress-regressed");
  EXPECT_EQ(rejection({{"command", "phase"}, {"phase", "handoff"}, {"stage", 2}, {"units", 6}}),
            "progress-regressed");
  // The refused requests changed nothing: the pair from the last good step stands.
  EXPECT_EQ(locked([&] { return session->progressStage; }), 2u);
  EXPECT_EQ(locked([&] { return session->progressUnits; }), 7u);
  EXPECT_EQ(locked([&] { return session->phase; }), "handoff");
}

TEST_F(SessionCommandTest, LaunchNeedsAnActiveSessionAndAnArgumentArray) {
  start();
  init();
  EXPECT_EQ(rejection({{"command", "launch"}, {"arguments", Json::array()}}), "cannot-launch");
  ASSERT_EQ(lease(60000)["ok"], true);
  // With the lease in place, only the arguments can be the cause now: first missing, then a string
  // instead of an array.
  EXPECT_EQ(rejection({{"command", "launch"}}), "cannot-launch");
  EXPECT_EQ(rejection({{"command", "launch"}, {"arguments", "--x"}}), "cannot-launch");
}

TEST_F(SessionCommandTest, TheLeaseLapsingStopsTheSession) {
  start();
  init();
  ASSERT_EQ(lease(3000)["ok"], true);  // ends 2000 ms from now
  advanceKeepingWatch(1999);
  ASSERT_TRUE(answersTwoRequests());
  advanceKeepingWatch(1);
  ASSERT_TRUE(stoppedWith("lease-expired"));
  ASSERT_TRUE(waitForRunEnd());
  EXPECT_EQ(runError, "");
}

// Called directly, without the run loop, which would stop the session on the stale
// heartbeat before the command could see it.
TEST_F(SessionCommandTest, CommandsOnAnInactiveOrStoppingSession) {
  // Set by hand, since no "init" is carried out here. dispatch returns the bare result without the
  // reply around it, and a failure leaves it as an exception whose code failureCode picks out.
  session->initialized = true;
  std::string ticket = session->dispatch({{"command", "ticket"}})["ticket"];
  record->leaseUntilMs = nowMs() + 60000;
  // The lease is good for another minute, so the heartbeat, 1 ms too old, is what makes the
  // session inactive.
  record->watchBeatMs = nowMs() - 2001;
  Json grant = {{"command", "grant"}, {"ticket", ticket}, {"sequence", 7}, {"remainingMs", 60000}};
  EXPECT_EQ(failureCode([&] { session->dispatch(grant); }), "expired-generation");
  EXPECT_EQ(session->tickets.count(ticket), 1u) << "refused before the ticket is used up";
  record->watchBeatMs = nowMs();
  grant["ticket"] = session->dispatch({{"command", "ticket"}})["ticket"];
  // The grant would end at 60000 - 1000 = 59000 ms from now, before the deadline already in the
  // record, so that one is kept.
  EXPECT_EQ(session->dispatch(grant)["remainingMs"], 60000) << "the later deadline stays";
  session->stopping = true;
  // Stopping is checked before the rest: "init" does not answer that the session is already
  // initialized, nor "launch" that its arguments are missing.
  for (const char* command : {"status", "ticket", "init", "launch"}) {
    EXPECT_EQ(failureCode([&] { session->dispatch({{"command", command}}); }),
              "generation-stopped") << command;
  }
}

}  // namespace
}  // namespace cordwell::test

namespace cordwell::test {
namespace {

// The destination policy is read before "init" changes anything, and replaced whole.
TEST_F(SessionCommandTest, ADestinationPolicyIsCheckedBeforeItIsSet) {
  start();
  Json request = initRequest();
  request["network"] = {{"deny", {"private", "10.0.0.0/40"}}};
  EXPECT_EQ(rejection(request), "network-rule");
  request["network"] = {{"deny", "private"}};
  EXPECT_EQ(rejection(request), "network-policy");
  EXPECT_FALSE(locked([&] { return session->initialized; }));
  EXPECT_EQ(locked([&] { return session->dataFd; }), -1) << "the data pipe was opened first";
  request["network"] = {{"allow", {"*.example.com", "example.com:443"}}, {"deny", {"private"}}};
  ASSERT_EQ(rejection(request), "ok");
  pipeConnection = accept4(pipeListener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_EQ(result({{"command", "status"}})["networkPolicy"]["rules"], 3);
  struct Step {
    Json policy;
    std::string expected;
    int rules;
  };
  for (const Step& step : std::vector<Step>{
           {{{"allow", {"a.test:99999"}}}, "network-rule", 3},
           {{{"block", {"a.test"}}}, "network-policy", 3},
           {"private", "network-policy", 3},
           {{{"deny", {"[fd00::]/8:22"}}}, "network-rule", 3},
           {{{"deny", {"[fd00::/8]:22", "192.0.2.1"}}}, "ok", 2},
           {{{"allow", Json::array()}}, "ok", 0},
           {{{"deny", {"private"}}}, "ok", 1},
           {nullptr, "ok", 0},
       }) {
    EXPECT_EQ(rejection({{"command", "network-policy"}, {"policy", step.policy}}), step.expected)
        << step.policy.dump();
    EXPECT_EQ(result({{"command", "status"}})["networkPolicy"]["rules"], step.rules);
  }
  EXPECT_EQ(rejection({{"command", "network-policy"}}), "network-policy");
}

}  // namespace
}  // namespace cordwell::test
