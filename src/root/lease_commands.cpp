#include "root/lease_commands.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/clock.h"
#include "base/failure.h"
#include "base/host_values.h"
#include "platform/text/uuid_text.h"
#include "root/root_session.h"

namespace cordwell {
namespace {

constexpr size_t kTicketLimit = 32;
constexpr int64_t kLongestGrantMs = 300000;
// A granted lease ends this much before the host asked, so that the host's renewal
// arrives while the old lease still runs.
constexpr int64_t kGrantMarginMs = 1000;

bool knownPhase(const std::string& phase) {
  static const std::array<std::string, 4> phases = {"preparing", "restoring", "running",
                                                    "handoff"};
  return std::find(phases.begin(), phases.end(), phase) != phases.end();
}

}  // namespace

nlohmann::json ticketCommand(RootSession& session) {
  // A host that asks for tickets without ever presenting them cannot grow the table.
  if (session.tickets.size() > kTicketLimit) session.tickets.clear();
  std::string ticket = platform::randomUuidText();
  session.tickets[ticket] = clockMs(true);
  return {{"ticket", ticket}};
}

nlohmann::json grantCommand(RootSession& session, const nlohmann::json& request) {
  // The first grant needs no active session; every later one does.
  if (session.shared.leaseUntilMs.load() != 0 && !session.active()) fail("expired-generation");
  std::string ticket = hostText(request, "ticket");
  auto issued = session.tickets.find(ticket);
  if (issued == session.tickets.end()) fail("invalid-ticket");
  uint64_t issuedMs = issued->second;
  session.tickets.erase(issued);  // used up, even if the grant fails below

  int64_t sequence = hostInt64(request, "sequence");
  int64_t remaining = hostInt64(request, "remainingMs");
  if (sequence <= 0 || remaining < 1 || remaining > kLongestGrantMs ||
      (session.leaseSequence != 0 && sequence != session.leaseSequence)) {
    fail("invalid-grant");
  }
  // Counted from the ticket's issue, not from the grant's arrival.
  uint64_t deadline =
      issuedMs + static_cast<uint64_t>(remaining >= kGrantMarginMs ? remaining - kGrantMarginMs : 0);
  if (deadline <= clockMs(true)) fail("expired-grant");

  session.leaseSequence = sequence;
  uint64_t leaseUntil = std::max(session.shared.leaseUntilMs.load(), deadline);
  session.shared.leaseUntilMs.store(leaseUntil);
  uint64_t now = clockMs(true);
  return {{"remainingMs", leaseUntil > now ? leaseUntil - now : 0}};
}

nlohmann::json networkCommand(RootSession& session, const nlohmann::json& request) {
  auto enabled = request.find("enabled");
  if (enabled == request.end() || !enabled->is_boolean()) fail("network-value");
  if (enabled->get<bool>()) {
    if (!session.active()) fail("network-without-lease");
    session.networkAllowed = true;
    return {{"networkEnabled", session.ownershipConfirmed}};
  }
  session.revoke();
  return {{"networkEnabled", false}};
}

nlohmann::json phaseCommand(RootSession& session, const nlohmann::json& request) {
  std::string phase = hostText(request, "phase");
  if (!knownPhase(phase)) fail("phase");
  int64_t stage = hostInt64(request, "stage");
  int64_t units = hostInt64(request, "units");
  if (stage < 0 || units < 0) fail("progress-regressed");
  uint64_t newStage = static_cast<uint64_t>(stage);
  uint64_t newUnits = static_cast<uint64_t>(units);
  if (newStage < session.progressStage ||
      (newStage == session.progressStage && newUnits < session.progressUnits)) {
    fail("progress-regressed");
  }
  // Only a strictly greater pair is progress; a phase change alone is not.
  if (newStage > session.progressStage || newUnits > session.progressUnits) {
    session.shared.progressMs.store(clockMs(true));
    session.stalledSent = false;
  }
  session.phase = phase;
  session.progressStage = newStage;
  session.progressUnits = newUnits;
  session.shared.phaseRunning.store(phase == "running" ? 1 : 0);
  return {{"phase", request.at("phase")}};
}

}  // namespace cordwell
