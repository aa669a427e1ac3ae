/*
 * Moves the test process into a fresh cgroup and back out. The two strings filled on entry are
 * what leaving needs, so the caller keeps them in between.
 */
#include "support/own_cgroup.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/cgroup/cgroup_kill.h"
#include "platform/cgroup/cgroup_members.h"
#include "platform/cgroup/cgroup_mount.h"
#include "platform/cgroup/cgroup_tree.h"

namespace cordwell::test {

void enterOwnCgroup(const std::string& name, std::string& cgroup, std::string& original) {
  auto mount = platform::cgroup2Mount();
  ASSERT_TRUE(mount);
  original = mount->path + platform::cgroupOf(getpid());
  cgroup = mount->path + "/cordwell-" + name + "-test-" + std::to_string(getpid());
  ASSERT_EQ(platform::makeCgroup(cgroup), 0);
  ASSERT_EQ(platform::moveToCgroup(cgroup, getpid()), 0);
}

void leaveOwnCgroup(const std::string& cgroup, const std::string& original) {
  // The test process has to be out before the kill, which would otherwise end it too.
  platform::moveToCgroup(original, getpid());
  platform::killCgroup(cgroup);
  platform::waitCgroupEmpty(cgroup, 20000);
}

}  // namespace cordwell::test
