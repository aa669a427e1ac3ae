#include "ownership/coalition.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "base/clock.h"
#include "platform/cgroup/cgroup_kill.h"
#include "platform/coalition/cgroup_paths.h"
#include "platform/coalition/coalition_cgroup.h"
#include "platform/coalition/coalition_members.h"
#include "platform/coalition/own_cgroup.h"
#include "platform/coalition/process_snapshot.h"
#include "platform/process/pidfd.h"
#include "platform/process/pidfd_signal.h"
#include "platform/process/pidfd_wait.h"
#include "platform/process/process_info.h"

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

constexpr int kRoundPauseMs = 10;

enum class Verdict { skip, member, failed };

// The coalition's cgroup and every cgroup below it, as the listing found them; a cgroup
// made since is looked for afresh. Without ids the cgroup was not found (it was removed,
// and nobody can be below it): only its own id counts.
struct Subtree {
  Coalition top;
  std::vector<uint64_t> ids;

  bool contains(const Coalition& cgroup) const {
    if (ids.empty()) return cgroup.sameAs(top);
    if (cgroup.jetsamId == top.jetsamId &&
        std::find(ids.begin(), ids.end(), cgroup.resourceId) != ids.end()) {
      return true;
    }
    return coalitionContains(top, cgroup);
  }
};

// Every check that ties one candidate's identity to its membership (see members()), each
// read on its own.
Verdict classifyByFullReads(int pid, const Subtree& coalition, uint32_t ownUid,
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
    ProcessToken token;
    if (auditFor(pid, token) == gone) return Verdict::skip;
    recordFailure(ok, err, "coalition", error);
    return Verdict::failed;
  }
  if (!coalition.contains(before)) return Verdict::skip;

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
  if (!coalition.contains(after)) {
    recordFailure(ok, err, "coalition-changed", errno);
    return Verdict::failed;
  }

  ProcessToken again;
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
Verdict classify(int pid, platform::SnapshotRead& read, const Subtree& coalition, uint32_t ownUid,
                 Identity& identity, bool& ok, std::string* err) {
  platform::ProcessSnapshot& snapshot = read.snapshot;
  platform::SnapshotResult result = read.result;
  if (result == platform::SnapshotResult::gone) return Verdict::skip;
  if (result == platform::SnapshotResult::unsettled) {
    return classifyByFullReads(pid, coalition, ownUid, identity, ok, err);
  }
  Coalition first;
  first.resourceId = snapshot.cgroupId;
  first.jetsamId = snapshot.cgroupDevice;
  if (snapshot.token.euid() != ownUid || !coalition.contains(first)) {
    return Verdict::skip;
  }
  // A member that moved while it was being read may have stayed inside the subtree: the
  // full reads decide.
  if (result == platform::SnapshotResult::moved) {
    return classifyByFullReads(pid, coalition, ownUid, identity, ok, err);
  }
  // A member that changed its user while it was being read makes the listing fail, as
  // the full reads would.
  if (result != platform::SnapshotResult::read) {
    recordFailure(ok, err, "identity-after", 0);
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

bool coalitionContains(const Coalition& outer, const Coalition& inner) {
  return inner.jetsamId == outer.jetsamId &&
         platform::cgroupWithin(cgroupOf(outer), inner.resourceId);
}

void prepareListing(const Coalition& coalition, int memberPid) {
  platform::rememberCgroupOf(memberPid, cgroupOf(coalition));
}

bool selfInCoalition(const Coalition& coalition) {
  return platform::selfWithin(cgroupOf(coalition));
}

bool members(const Coalition& coalition, int excludedPid, std::vector<Identity>& out,
             std::string* err) {
  out.clear();
  std::vector<int> candidates;
  Subtree subtree{coalition, {}};
  if (!platform::coalitionCandidates(cgroupOf(coalition), candidates, subtree.ids)) return false;
  std::erase_if(candidates, [excludedPid](int pid) { return pid <= 0 || pid == excludedPid; });
  // Every candidate is read first, so that whether they are still running afterwards is
  // asked of them all at once.
  std::vector<platform::SnapshotRead> reads;
  platform::readProcessSnapshots(candidates, reads);
  out.reserve(candidates.size());
  bool ok = true;
  const uint32_t ownUid = static_cast<uint32_t>(geteuid());
  for (size_t i = 0; i < candidates.size(); ++i) {
    Identity identity;
    if (classify(candidates[i], reads[i], subtree, ownUid, identity, ok, err) == Verdict::member) {
      out.push_back(std::move(identity));
    }
  }
  return ok;
}

bool stopCoalition(const Coalition& coalition, int excludedPid, uint64_t limitMs) {
  if (!coalition.valid()) return false;
  uint64_t deadline = clockMs(true) + limitMs;
  auto msLeft = [deadline] { return static_cast<int64_t>(msUntil(deadline)); };
  int emptyRounds = 0;
  std::vector<Identity> list;
  // Every member signalled so far. A process is no longer listed once its last thread
  // has begun to exit, but it is gone only when it has finished: the coalition counts as
  // empty only once all of these have.
  std::vector<platform::PidFd> dying;
  for (;;) {
    bool ok = members(coalition, excludedPid, list);
    bool empty = ok && list.empty();
    if (empty) {
      if (!platform::waitAllExited(dying, msLeft())) return false;
      dying.clear();
      if (++emptyRounds == 2) return true;
    } else {
      emptyRounds = 0;
    }
    // A refused signal is not reported: the member is looked for again next round.
    std::vector<platform::PidFd> signalled;
    for (const Identity& member : list) {
      platform::PidFd process = platform::openPidFd(member.token.pid());
      if (platform::signalByToken(member.token, SIGKILL) == 0 && process) {
        signalled.push_back(std::move(process));
      }
    }
    // The next round comes as soon as every member signalled has exited, and at once
    // after a listing that found nobody (the second look that confirms it); otherwise
    // after the round's pause.
    if (!signalled.empty()) {
      platform::waitAllExited(signalled, kRoundPauseMs);
      for (platform::PidFd& process : signalled) dying.push_back(std::move(process));
      std::erase_if(dying, [](const platform::PidFd& process) { return platform::pidFdExited(process); });
    } else if (!empty) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRoundPauseMs));
    }
    if (clockMs(true) >= deadline) return false;
  }
}

bool killCoalition(const Coalition& coalition, uint64_t limitMs) {
  if (!coalition.valid()) return false;
  std::string path = platform::coalitionCgroupPath(cgroupOf(coalition));
  if (path.empty()) return true;  // removed, so nothing is left in it
  return platform::killCgroupAndWait(path, static_cast<int64_t>(limitMs));
}

}  // namespace cordwell
