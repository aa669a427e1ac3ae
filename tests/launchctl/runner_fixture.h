#pragma once
// A scratch directory, unique job labels and the built runner, for tests that drive
// `launchctl` as Cordwell does. Every label handed out is booted out at the end.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/host_session.h"
#include "support/process_helpers.h"
#include "support/temp_dir.h"

namespace cordwell::test {

// Raw XML values by key, for example {"RunAtLoad", "<true/>"}.
using PlistEntries = std::map<std::string, std::string>;

std::string xmlString(const std::string& text);
std::string xmlStringArray(const std::vector<std::string>& items);
std::string plistXml(const PlistEntries& entries);
// The property list of a job that only sleeps, loaded at once: one to find and boot out.
std::string sleeperJobXml(const std::string& label);

// The built runner with `arguments`, run as `user` through scripts/delegate-cgroup.
RunResult runnerAs(const std::string& user, const std::vector<std::string>& arguments);

// Checks `condition` every 10 ms until it holds or `limit` passed.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

bool processAlive(int pid);
// Whether a user with no rights of owner or group can reach and run `path`.
bool othersCanRun(const std::string& path);

class RunnerTest : public testing::Test {
 protected:
  void TearDown() override;

  std::string newLabel();
  // A job that runs `script` with /bin/sh, loaded at once, output in the scratch dir.
  PlistEntries shellJob(const std::string& label, const std::string& script);
  std::string writePlist(const PlistEntries& entries);
  RunResult runner(const std::vector<std::string>& arguments);
  RunResult bootstrap(const PlistEntries& entries);
  RunResult bootout(const std::string& label);

  std::string domainTarget() const;
  std::string domainCgroup() const;
  std::string jobCgroup(const std::string& label) const;
  std::string reaperCgroup(const std::string& label) const;

  TempDir scratch_;
  const std::string dir_ = scratch_.path();

 private:
  std::vector<std::string> labels_;
  int plists_ = 0;
};

}  // namespace cordwell::test
