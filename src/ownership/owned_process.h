#pragma once
// The one-shot commands that inspect, suspend or stop a process launched for the host,
// proved by its start time and executable path, signalled by its token.
namespace cordwell {

enum class OwnedProcessMode { inspect, suspend, stop };

// expectedStartTicks and expectedImagePath are both null (inspect with a pid alone) or
// both given. Writes one result line and returns the exit status.
int ownedProcessCommand(OwnedProcessMode mode, int pid, const char* expectedStartTicks,
                        const char* expectedImagePath);

}  // namespace cordwell
