// host/scripts/test runs the host library's tests against the build directory it is
// given: its argument, else CORDWELL_BUILD, else build/ of the clone. npm, node and the
// unprivileged run are stand-ins here that report what they were handed.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/process_helpers.h"
#include "support/temp_dir.h"

namespace cordwell::test {
namespace {

namespace fs = std::filesystem;

const fs::path kSources = fs::path(CORDWELL_DELEGATE_CGROUP).parent_path().parent_path();

void writeStandIn(const fs::path& path, const std::string& script) {
  writeFile(path, "#!/bin/sh\n" + script + "\n", 0755);
}

TEST(HostTestScriptTest, RunsAgainstTheBuildDirectoryItIsGiven) {
  TempDir clone;
  fs::create_directories(clone / "host/scripts");
  fs::copy_file(kSources / "host/scripts/test", clone / "host/scripts/test");
  writeStandIn(clone / "host/scripts/run-unprivileged", "echo \"unprivileged $CORDWELL_BUILD\"");
  fs::create_directories(clone / "bin");
  writeStandIn(clone / "bin/npm", "exit 0");
  writeStandIn(clone / "bin/node",
               "[ \"$1\" = --test ] && echo \"node $CORDWELL_BINARY $CORDWELL_FAKE_BROWSER\"; exit 0");
  for (const char* name : {"build", "elsewhere", "chosen"}) fs::create_directories(clone / name);
  const std::string path = "PATH=" + clone / "bin" + ":/usr/bin:/bin";
  const bool unprivilegedRun = geteuid() == 0 && access("/usr/lib/chromium/chromium", X_OK) == 0;

  struct Case {
    const char* name;
    std::string variable;  // CORDWELL_BUILD, unset when empty
    std::string argument;  // none when empty
    std::string build;     // what the tests must be run against
  };
  const std::vector<Case> cases = {
      {"the clone's own build", "", "", clone / "build"},
      {"the variable", clone / "elsewhere", "", clone / "elsewhere"},
      {"the argument", "", clone / "chosen", clone / "chosen"},
      {"the argument before the variable", clone / "elsewhere", clone / "chosen", clone / "chosen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{"/usr/bin/env", "-u", "CORDWELL_BUILD", path};
    if (!c.variable.empty()) argv.push_back("CORDWELL_BUILD=" + c.variable);
    argv.push_back(clone / "host/scripts/test");
    if (!c.argument.empty()) argv.push_back(c.argument);
    RunResult run = runProgram(argv);
    EXPECT_EQ(run.status, 0) << run.err;
    std::string expected = "node " + c.build + "/Cordwell " + c.build + "/fixture_fake_browser\n";
    if (unprivilegedRun) expected += "unprivileged " + c.build + "\n";
    EXPECT_EQ(run.out, expected);
  }

  // A directory that is not there is refused before anything runs.
  RunResult missing = runProgram({"/usr/bin/env", path, clone / "host/scripts/test", clone / "missing"});
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find(clone / "missing"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace cordwell::test
