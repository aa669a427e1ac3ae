#pragma once
// The coalition of a process (its cgroup), the confirmed members of one, and the
// group stop that kills them all. A coalition's members are the processes in its cgroup
// and in every cgroup below it: a process that makes a cgroup inside the session's and
// moves there stays a member.
#include <cstdint>
#include <string>
#include <vector>

#include "ownership/identity.h"

namespace cordwell {

struct Coalition {
  uint64_t resourceId = 0;  // the cgroup's id (inode of its directory)
  uint64_t jetsamId = 0;    // the device of the cgroup2 mount
  uint64_t reserved[3] = {0, 0, 0};

  bool valid() const { return resourceId != 0 && jetsamId != 0; }
  bool sameAs(const Coalition& other) const {
    return resourceId == other.resourceId && jetsamId == other.jetsamId;
  }
};
static_assert(sizeof(Coalition) == 40);

bool coalitionFor(int pid, Coalition& out);
// Whether `inner`'s cgroup is `outer`'s or one below it.
bool coalitionContains(const Coalition& outer, const Coalition& inner);
// Prepares the first listing of `coalition` from a member it knows, so that the listing
// need not search the cgroup hierarchy for the coalition's cgroup (a search that can take
// milliseconds where cgroups are many).
void prepareListing(const Coalition& coalition, int memberPid);
// Whether the calling process is a member of `coalition` by its cgroup: in the coalition's
// cgroup or one below it.
bool selfInCoalition(const Coalition& coalition);
bool members(const Coalition& coalition, int excludedPid, std::vector<Identity>& out,
             std::string* err = nullptr);
bool stopCoalition(const Coalition& coalition, int excludedPid, uint64_t limitMs);
// Kills every process of the coalition's cgroup and the cgroups below it at once, with no
// proof of any of them (the caller must not be a member), and waits until none is left.
// True when the cgroup is empty or gone by `limitMs`.
bool killCoalition(const Coalition& coalition, uint64_t limitMs);

}  // namespace cordwell
