// execute, the agents' property lists, and their bootstrap and bootout through the runner.
#include "session/launch_agents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include <plist/plist.h>

#include "platform/cgroup/cgroup_members.h"
#include "platform/cgroup/cgroup_mount.h"
#include "support/failure_code.h"
#include "support/process_helpers.h"
#include "support/temp_dir.h"

namespace cordwell {
namespace {

using PlistHandle = std::unique_ptr<void, decltype(&plist_free)>;

// The handle owns the whole tree. It stays null when the XML gives no plist, so callers check it
// before use.
PlistHandle parsePlist(const std::string& path) {
  std::string xml = test::readFile(path);
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  return PlistHandle(root, &plist_free);
}

// libplist hands out a copy that the caller must free. For a node that is not a string the pointer
// stays null and the result is "", which fails the comparison instead of crashing.
std::string stringItem(plist_t node) {
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::string value = text ? text : "";
  free(text);
  return value;
}

class ScratchDirectory : public testing::Test {
 protected:
  test::TempDir scratch_;
  // Initialised from scratch_, so it must stay declared after it. gtest builds a new fixture for
  // every test, which gives each one an empty directory of its own.
  const std::string dir_ = scratch_.path();
};

TEST(ExecuteTest, ReturnsTheOutcomeOfTheProgram) {
  struct Case {
    std::vector<std::string> argv;
    int expected;
  };
  // An exit code comes back as it is, death by a signal as -1, and a program that cannot be
  // started as its errno. The 255 case makes sure that an exit code is not confused with -1.
  const std::vector<Case> cases = {
      {{"/bin/true"}, 0},
      {{"/bin/sh", "-c", "exit 3"}, 3},
      {{"/bin/sh", "-c", "exit 255"}, 255},
      {{"/bin/sh", "-c", "kill -KILL $$"}, -1},
      {{"/bin/sh", "-c", "kill -TERM $$"}, -1},
      {{"/nonexistent/program"}, ENOENT},
      {{"true"}, ENOENT},  // never searched in PATH
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(execute(c.argv), c.expected);
    // Whatever happened, no child is left behind.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD says there is no child at all: a running one would make waitpid return 0, and an
    // unreaped one its pid.
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(ExecuteTest, TheChildsStreamsAreDevNullAndItsOutputNeverReachesOurs) {
  int capture[2];
  ASSERT_EQ(pipe2(capture, O_CLOEXEC), 0);
  int savedOut = dup(1), savedErr = dup(2);
  // Our own stdout and stderr become the pipe while the child runs, so whatever it writes to
  // inherited streams ends up where the test can read it.
  dup2(capture[1], 1);
  dup2(capture[1], 2);
  // The script exits with 9 if a stream is not /dev/null and with 8 if reading a line succeeds, so
  // 0 means that every check held. $$ stays the outer shell's pid inside $(...), so the links read
  // are those of the shell and not of the substitution's own pipe.
  int result = execute({"/bin/sh", "-c",
                        "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ]"
                        " || exit 9; done; echo out; echo err >&2; read line && exit 8; exit 0"});
  // The streams are restored before any expectation runs, so that a failure message reaches the
  // real output and not the pipe.
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  // With stdout and stderr restored, this is the last write end on our side. If it stayed open,
  // the read loop below would never see the end of the pipe.
  close(capture[1]);
  std::string leaked;
  char buffer[256];
  for (ssize_t n; (n = read(capture[0], buffer, sizeof buffer)) > 0;) leaked.append(buffer, n);
  close(capture[0]);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(leaked, "");
}

TEST(LaunchAgentNamesTest, LabelsAndTargets) {
  const std::string uid = std::to_string(geteuid());
  EXPECT_EQ(domainTarget(), "gui/" + uid);
  EXPECT_EQ(agentLabel("com.quarlen.dunlark.AB", "root"), "com.quarlen.dunlark.AB.root");
  // A service target is the domain, a slash and the agent's label, which itself is the session
  // label, a dot and the kind.
  EXPECT_EQ(serviceTarget("com.quarlen.dunlark.AB", "watch"),
            "gui/" + uid + "/com.quarlen.dunlark.AB.watch");
  EXPECT_TRUE(std::filesystem::path(launchctlPath()).is_absolute());
}

using AgentPlistTest = ScratchDirectory;

TEST_F(AgentPlistTest, HoldsExactlyTheNineKeys) {
  writeAgentPlist("root", "com.quarlen.dunlark.X", "/opt/helper/Cordwell", dir_);
  const std::string path = dir_ + "/root.plist";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(test::readFile(path).find("<?xml version=\"1.0\""), std::string::npos);

  PlistHandle root = parsePlist(path);
  ASSERT_NE(root.get(), nullptr);
  ASSERT_EQ(plist_get_node_type(root.get()), PLIST_DICT);
  // The count makes an additional key fail, while the checks below cover each of the nine by name.
  EXPECT_EQ(plist_dict_get_size(root.get()), 9u);
  // The nodes returned belong to the tree held by root and must not be freed on their own.
  auto item = [&](const char* key) { return plist_dict_get_item(root.get(), key); };
  EXPECT_EQ(stringItem(item("Label")), "com.quarlen.dunlark.X.root");
  plist_t arguments = item("ProgramArguments");
  ASSERT_EQ(plist_array_get_size(arguments), 3u);
  EXPECT_EQ(stringItem(plist_array_get_item(arguments, 0)), "/opt/helper/Cordwell");
  EXPECT_EQ(stringItem(plist_array_get_item(arguments, 1)), "--root-session");
  // The last argument is the directory the list was written to, which is how the started agent
  // learns its session.
  EXPECT_EQ(stringItem(plist_array_get_item(arguments, 2)), dir_);
  auto boolean = [&](const char* key) {
    // Starts at 2, neither true nor false, so a call that stores nothing cannot pass for a 0.
    uint8_t value = 2;
    EXPECT_EQ(plist_get_node_type(item(key)), PLIST_BOOLEAN) << key;
    plist_get_bool_val(item(key), &value);
    return value;
  };
  EXPECT_EQ(boolean("RunAtLoad"), 1);
  EXPECT_EQ(boolean("KeepAlive"), 0);
  EXPECT_EQ(boolean("AbandonProcessGroup"), 0);
  uint64_t exitTimeOut = 0;
  ASSERT_EQ(plist_get_node_type(item("ExitTimeOut")), PLIST_UINT);
  plist_get_uint_val(item("ExitTimeOut"), &exitTimeOut);
  EXPECT_EQ(exitTimeOut, 1u);
  EXPECT_EQ(stringItem(item("ProcessType")), "Interactive");
  EXPECT_EQ(stringItem(item("StandardOutPath")), "/dev/null");
  EXPECT_EQ(stringItem(item("StandardErrorPath")), "/dev/null");
}

// Instead of comparing key by key, the test puts the watch agent's label and mode into the root
// agent's tree and then compares both trees as XML. Any other difference, even in the order of the
// keys, shows up in the text.
TEST_F(AgentPlistTest, WatchDiffersFromRootOnlyInLabelAndMode) {
  writeAgentPlist("root", "com.quarlen.dunlark.Y", "/opt/helper/Cordwell", dir_);
  writeAgentPlist("watch", "com.quarlen.dunlark.Y", "/opt/helper/Cordwell", dir_);
  PlistHandle root = parsePlist(dir_ + "/root.plist");
  PlistHandle watch = parsePlist(dir_ + "/watch.plist");
  ASSERT_NE(root.get(), nullptr);
  ASSERT_NE(watch.get(), nullptr);
  EXPECT_EQ(stringItem(plist_dict_get_item(watch.get(), "Label")), "com.quarlen.dunlark.Y.watch");
  plist_t watchArguments = plist_dict_get_item(watch.get(), "ProgramArguments");
  EXPECT_EQ(stringItem(plist_array_get_item(watchArguments, 1)), "--watch-session");
  // Given the watch agent's two values, the root agent's list is the watch agent's.
  plist_dict_set_item(root.get(), "Label", plist_new_string("com.quarlen.dunlark.Y.watch"));
  // Index 1 is the mode argument. The array takes ownership of the new node and frees the one it
  // replaces, so neither is freed here.
  plist_array_set_item(plist_dict_get_item(root.get(), "ProgramArguments"),
                       plist_new_string("--watch-session"), 1);
  char* rootXml = nullptr;
  char* watchXml = nullptr;
  uint32_t rootLength = 0, watchLength = 0;
  plist_to_xml(root.get(), &rootXml, &rootLength);
  plist_to_xml(watch.get(), &watchXml, &watchLength);
  EXPECT_EQ(std::string(rootXml, rootLength), std::string(watchXml, watchLength));
  plist_to_xml_free(rootXml);
  plist_to_xml_free(watchXml);
}

TEST_F(AgentPlistTest, AnExistingFileIsNeitherReplacedNorTouched) {
  const std::string path = dir_ + "/root.plist";
  // The mode 0644 differs from the 0600 that the writer gives its own files, so a changed mode
  // would be noticed as well as changed content.
  test::writeFile(path, "already here", 0644);
  EXPECT_EQ(test::failureCode([&] {
              writeAgentPlist("root", "com.quarlen.dunlark.Z", "/opt/helper/Cordwell", dir_);
            }),
            "plist-create");
  EXPECT_EQ(test::readFile(path), "already here");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A directory that is not there fails the same way.
  EXPECT_EQ(test::failureCode([&] {
              writeAgentPlist("watch", "com.quarlen.dunlark.Z", "/opt/helper/Cordwell",
                              dir_ + "/missing");
            }),
            "plist-create");
}

using AgentBootstrapTest = ScratchDirectory;

// Runs a full round: write both lists, start both agents, find each in its own cgroup, try a
// second start, stop both, then start again with one list gone. bootstrapAgents gets only the
// directory, so the lists must be there before it is called.
TEST_F(AgentBootstrapTest, BootstrapRunsEachAgentInItsCgroupAndBootoutRemovesIt) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  // A stand-in for the helper: it ignores its mode arguments and stays up.
  const std::string helper = dir_ + "/helper";
  // exec turns the shell into sleep instead of starting a child, so each agent is exactly one
  // process; the cgroup counts below rely on that.
  test::writeFile(helper, "#!/bin/sh\nexec sleep 600\n", 0755);
  // The pid in the label keeps test runs that overlap from using the same cgroups.
  const std::string label = "com.quarlen.dunlark.test-" + std::to_string(getpid());
  auto cgroupOf = [&](const std::string& kind) {
    return platform::cgroup2Mount()->path + "/cordwell.gui-" + std::to_string(geteuid()) + "/" +
           agentLabel(label, kind);
  };
  writeAgentPlist("root", label, helper, dir_);
  writeAgentPlist("watch", label, helper, dir_);

  BootstrappedAgents started = bootstrapAgents(dir_);
  EXPECT_TRUE(started.root);
  EXPECT_TRUE(started.watch);
  // The pids are kept because the cgroups that list them are gone after the bootout.
  std::vector<int> members;
  for (const char* kind : {"root", "watch"}) {
    std::vector<int> inCgroup = platform::cgroupProcs(cgroupOf(kind));
    EXPECT_EQ(inCgroup.size(), 1u) << kind;
    members.insert(members.end(), inCgroup.begin(), inCgroup.end());
  }
  // A second bootstrap of loaded labels is refused, for each of them.
  BootstrappedAgents again = bootstrapAgents(dir_);
  EXPECT_FALSE(again.root);
  EXPECT_FALSE(again.watch);
  bootoutAgent("root", label);
  bootoutAgent("watch", label);
  // There is no waiting here: the cgroup must already be gone when bootoutAgent returns.
  for (const char* kind : {"root", "watch"}) EXPECT_FALSE(std::filesystem::exists(cgroupOf(kind))) << kind;
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie would still count as
  // existing, so the processes must have been reaped too.
  for (int pid : members) EXPECT_NE(kill(pid, 0), 0);

  // Each result is its own: without its property list the watch agent is not started,
  // while the root agent is.
  ASSERT_EQ(unlink((dir_ + "/watch.plist").c_str()), 0);
  // The labels are the same as before, so this start also shows that the bootout released them.
  started = bootstrapAgents(dir_);
  EXPECT_TRUE(started.root);
  EXPECT_FALSE(started.watch);
  EXPECT_EQ(platform::cgroupProcs(cgroupOf("root")).size(), 1u);
  // Only the root agent was started this time, so it alone is stopped; otherwise its sleep would
  // outlive the test.
  bootoutAgent("root", label);
  EXPECT_FALSE(std::filesystem::exists(cgroupOf("root")));
}

}  // namespace
}  // namespace cordwell
