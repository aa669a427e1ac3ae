#pragma once
// A browser started directly, without any session, with the DevTools pipe on its
// descriptors 3 (its input) and 4 (its output): the baseline the session's launch and
// relay are measured against.
#include <sys/types.h>

#include <string>
#include <vector>

namespace cordwell::bench {

struct DirectBrowser {
  pid_t pid = -1;
  int input = -1;       // written here, read by the browser as descriptor 3
  int output = -1;      // written by the browser as descriptor 4, read here
  std::string cgroup;   // where it and everything it starts run, when given
};

// Starts `argv` (argv[0] an absolute path) with /dev/null on 0 to 2, as `uid` and `gid`
// when `uid` is not 0, inside the new cgroup `cgroup` when that is not empty.
bool startDirect(const std::vector<std::string>& argv, uid_t uid, gid_t gid,
                 const std::string& cgroup, DirectBrowser& out);
// Kills it (with its cgroup) and reaps it, closes the pipes and removes the cgroup.
void endDirect(DirectBrowser& browser);

}  // namespace cordwell::bench
