#include "ownership/coalition.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "platform/coalition_cgroup.h"
#include "platform/pidfd_signal.h"
#include "platform/process_info.h"
#include "platform/process_snapshot.h"
#include "session/clock.h"

namespace cordwell {
namespace {

platform::CgroupCoalition cgroupOf(const Coalition& coalition) {
  return platform::CgroupCoalition{coalition.resourceId, coalition.jetsamId};
}

// The coalition read of one candidate: 0 read and valid, else the errno of the failure.
int readCoalition(int pid, Coalition& out) {
  if (coalitionFor(pid, out)) return 0;
  return errno == 0 ? EINVAL : errno;
}

// Records the first failure of a listing: the name and the errno at that point.
void recordFailure(bool& ok, std::string* err, const char* name, int error) {
  ok = false;
  if (err != nullptr && err->empty()) *err = std::string(name) + "-" + std::to_string(error);
}

enum class Verdict { skip, member, failed };

// Every check that ties one candidate's identity to its membership (see members()), each
// read on its own.
Verdict classifyByFullReads(int pid, const Coalition& coalition, uint32_t ownUid,
                            Identity& identity, bool& ok, std::string* err) {
  platform::ProcessInfo info;
  if (!platform::processInfo(pid, info)) {
    if (errno == ESRCH) return Verdict::skip;
    recordFailure(ok, err, "bsd", errno);
    return Verdict::failed;
  }
  if (info.status == platform::statusZombie || info.euid != ownUid) {
    return Verdict::skip;
  }

  Coalition before;
  if (int error = readCoalition(pid, before); error != 0) {
    if (error == ESRCH) return Verdict::skip;
    AuditToken token;
    if (auditFor(pid, token) == gone) return Verdict::skip;
    recordFailure(ok, err, "coalition", error);
    return Verdict::failed;
  }
  if (!before.sameAs(coalition)) return Verdict::skip;

  std::string code;
  int result = identityFor(pid, identity, &code);
  if (result == unconfirmed) result = identityFor(pid, identity, &code);
  if (result == gone) return Verdict::skip;
  if (result == unconfirmed) {
    ok = false;
    if (err != nullptr && err->empty()) *err = code;
    return Verdict::failed;
  }

  Coalition after;
  if (int error = readCoalition(pid, after); error != 0) {
    if (error == ESRCH || originalGone(identity)) return Verdict::skip;
    recordFailure(ok, err, "coalition-after", error);
    return Verdict::failed;
  }
  if (!after.sameAs(coalition)) {
    recordFailure(ok, err, "coalition-changed", errno);
    return Verdict::failed;
  }

  AuditToken again;
  int recheck = auditFor(pid, again);
  if (recheck == gone) return Verdict::skip;
  if (recheck == unconfirmed || again != identity.token) {
    recordFailure(ok, err, "identity-after", errno);
    return Verdict::failed;
  }
  return Verdict::member;
}

// The same checks on one snapshot of the candidate; what it cannot settle is read again
// in full.
Verdict classify(int pid, const Coalition& coalition, uint32_t ownUid, Identity& identity,
                 bool& ok, std::string* err) {
  platform::ProcessSnapshot snapshot;
  platform::SnapshotResult result = platform::readProcessSnapshot(pid, snapshot);
  if (result == platform::SnapshotResult::gone) return Verdict::skip;
  if (result == platform::SnapshotResult::unsettled) {
    return classifyByFullReads(pid, coalition, ownUid, identity, ok, err);
  }
  Coalition first;
  first.resourceId = snapshot.cgroupId;
  first.jetsamId = snapshot.cgroupDevice;
  if (snapshot.token.euid() != ownUid || !first.sameAs(coalition)) {
    return Verdict::skip;
  }
  // A member that left the coalition or changed its user while it was being read makes
  // the listing fail, as the full reads would.
  if (result != platform::SnapshotResult::read) {
    bool moved = result == platform::SnapshotResult::moved;
    recordFailure(ok, err, moved ? "coalition-changed" : "identity-after", 0);
    return Verdict::failed;
  }
  identity.token = snapshot.token;
  identity.startTicks = std::to_string(snapshot.startSeconds * 1000000u + snapshot.startMicroseconds);
  identity.imagePath = std::move(snapshot.imagePath);
  return Verdict::member;
}

}  // namespace

bool coalitionFor(int pid, Coalition& out) {
  out = Coalition{};
  platform::CgroupCoalition cgroup;
  if (!platform::cgroupCoalitionOf(pid, cgroup)) return false;
  out.resourceId = cgroup.cgroupId;
  out.jetsamId = cgroup.device;
  if (out.valid()) return true;
  errno = EINVAL;
  return false;
}

bool members(const Coalition& coalition, int excludedPid, std::vector<Identity>& out,
             std::string* err) {
  out.clear();
  std::vector<int> candidates;
  if (!platform::coalitionCandidates(cgroupOf(coalition), candidates)) return false;
  out.reserve(candidates.size());
  bool ok = true;
  const uint32_t ownUid = static_cast<uint32_t>(geteuid());
  for (int pid : candidates) {
    if (pid <= 0 || pid == excludedPid) continue;
    Identity identity;
    if (classify(pid, coalition, ownUid, identity, ok, err) == Verdict::member) {
      out.push_back(std::move(identity));
    }
  }
  return ok;
}

bool stopCoalition(const Coalition& coalition, int excludedPid, uint64_t limitMs) {
  if (!coalition.valid()) return false;
  uint64_t deadline = clockMs(true) + limitMs;
  int emptyRounds = 0;
  std::vector<Identity> list;
  for (;;) {
    bool ok = members(coalition, excludedPid, list);
    if (ok && list.empty()) {
      if (++emptyRounds == 2) return true;
    } else {
      emptyRounds = 0;
    }
    // A refused signal is not reported: the member is looked for again next round.
    for (const Identity& member : list) platform::signalByToken(member.token, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (clockMs(true) >= deadline) return false;
  }
}

}  // namespace cordwell
