#pragma once
// A launch agent's job as its XML property list describes it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cordwell {

// Used when the property list has no "ExitTimeOut".
inline constexpr uint64_t kDefaultExitTimeOutSeconds = 20;

struct JobDescription {
  std::string label;
  std::vector<std::string> programArguments;  // [0] is an absolute path
  bool runAtLoad = false;
  bool keepAlive = false;
  uint64_t exitTimeOutSeconds = kDefaultExitTimeOutSeconds;
  std::string standardOutPath = "/dev/null";
  std::string standardErrorPath = "/dev/null";
};

// A label names the job's cgroup and registry entry, so it must be one harmless path
// component: letters, digits, '.', '_' and '-', not starting with '.', at most 200 bytes.
bool isSafeLabel(const std::string& label);

// Reads and checks the XML property list at `path`. Empty when it cannot be read, is not
// an XML dictionary, or a known key has the wrong type or an unusable value.
std::optional<JobDescription> readJobDescription(const std::string& path);

}  // namespace cordwell
