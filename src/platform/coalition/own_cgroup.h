#pragma once
// Whether the calling process itself belongs to a coalition.
#include "platform/coalition/coalition_cgroup.h"

namespace cordwell::platform {

// Whether the calling process is in the coalition's cgroup or one below it: its own cgroup
// and that cgroup's ancestors are compared with the coalition's.
bool selfWithin(const CgroupCoalition& coalition);

}  // namespace cordwell::platform
