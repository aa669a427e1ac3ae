#pragma once
// The test process in a cgroup of its own, as an agent runs in its job's: every process
// the test starts is born there, and leaving kills whatever is left at once.
#include <string>

namespace cordwell::test {

// Makes <mount>/cordwell-<name>-test-<pid> and moves the test process into it: `cgroup`
// names it, `original` the cgroup the test process left. A fatal test failure when it
// cannot (call it under ASSERT_NO_FATAL_FAILURE).
void enterOwnCgroup(const std::string& name, std::string& cgroup, std::string& original);

// Moves the test process back to `original`, then kills everything left in `cgroup` and
// waits until it is empty. The cgroup itself stays.
void leaveOwnCgroup(const std::string& cgroup, const std::string& original);

}  // namespace cordwell::test
