#pragma once
// Everything that proves one process of a coalition, read through one pidfd in a few
// system calls. The root agent proves every process of the browser fifty times a second,
// so this is the quick way: it keeps each process's pidfd and /proc files open between
// reads and remembers its start time; whatever it cannot settle is left to the full
// reads of process/process_info.h, process/process_token.h and process/process_path.h.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process/process_token.h"

namespace cordwell::platform {

struct ProcessSnapshot {
  ProcessToken token{};            // as readProcessToken reads it
  uint64_t startSeconds = 0;       // since the Unix epoch
  uint64_t startMicroseconds = 0;  // within that second
  uint64_t cgroupId = 0;           // the cgroup it is in (inode of the directory)
  uint64_t cgroupDevice = 0;       // the device of the cgroup2 mount
  std::string imagePath;
};

enum class SnapshotResult {
  read,            // every value belongs to the one instance, unchanged throughout
  gone,            // the process has exited (zombie or reaped) or the pid names none
  moved,           // it changed cgroups during the reads
  recredentialed,  // its credentials changed during the reads
  unsettled        // anything else: the full reads decide (and explain)
};

struct SnapshotRead {
  SnapshotResult result = SnapshotResult::unsettled;
  // Empty unless the process was read; on `moved` and `recredentialed` the token and the
  // cgroup are those first read.
  ProcessSnapshot snapshot;
};
// The snapshots of `pids`. The last check of each, whether the process is still running
// after its reads, is made for a whole batch of them in one wait once all of the batch
// has been read.
void readProcessSnapshots(const std::vector<int>& pids, std::vector<SnapshotRead>& out);

}  // namespace cordwell::platform
