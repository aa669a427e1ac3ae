#pragma once
// Which process instance a pid names: its token, start time and executable path,
// read so that all three belong to one instance.
#include <string>

#include "platform/process/process_token.h"

namespace cordwell {

using platform::ProcessToken;

struct Identity {
  ProcessToken token{};
  std::string startTicks;  // decimal microseconds since the Unix epoch
  std::string imagePath;
};

// Probe results, returned as plain ints.
enum ProbeResult : int { gone = 0, live = 1, unconfirmed = 2 };

// Each `err`, when given, is overwritten with a diagnostic code on failure paths and
// left alone on success.
int identityFor(int pid, Identity& out, std::string* err = nullptr);
int auditFor(int pid, ProcessToken& out, std::string* err = nullptr);
int unavailableTask(int pid, const std::string& what, std::string* err = nullptr);
bool originalGone(const Identity& identity);

}  // namespace cordwell
