/*
 * Builds property lists, runs the job runner on them and waits for or checks the results, for
 * tests that load real jobs. Free functions make the XML and start the runner as another user,
 * while RunnerTest runs it as the current one. Labels must come from newLabel, since that records
 * them for TearDown, which unloads each one and expects its cgroups to be gone.
 */
#include "launchctl/runner_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/cgroup/cgroup_mount.h"

namespace cordwell::test {

// Escapes only what matters in element text; quotes may stay as they are.
std::string xmlString(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '&') escaped += "&amp;";
    else if (c == '<') escaped += "&lt;";
    else if (c == '>') escaped += "&gt;";
    else escaped += c;
  }
  return "<string>" + escaped + "</string>";
}

std::string xmlStringArray(const std::vector<std::string>& items) {
  std::string array = "<array>";
  for (const std::string& item : items) array += xmlString(item);
  return array + "</array>";
}

// Values go in verbatim, so they must already be XML, such as the result of xmlString or
// "<true/>". Keys are not escaped either.
std::string plistXml(const PlistEntries& entries) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : entries) xml += "<key>" + key + "</key>" + value + "\n";
  return xml + "</dict>\n</plist>\n";
}

std::string sleeperJobXml(const std::string& label) {
  return plistXml({{"Label", xmlString(label)},
                   {"ProgramArguments", xmlStringArray({"/bin/sleep", "600"})},
                   {"RunAtLoad", "<true/>"},
                   {"ExitTimeOut", "<integer>1</integer>"}});
}

// The delegation script comes first and receives the user, then the runner and its arguments as
// the command.
RunResult runnerAs(const std::string& user, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{CORDWELL_DELEGATE_CGROUP, user, CORDWELL_LAUNCHCTL};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProgram(argv);
}

// Tests the condition before the clock, so even a zero limit gives it one try. The limit is not
// checked while the condition runs, so a slow one can overrun it.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Signal 0 only probes. EPERM still means the process exists, and a zombie counts as alive until
// it is reaped.
bool processAlive(int pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// Every directory on the way needs the execute bit for others, not just the file: for /a/b both
// /a/b and /a are checked, but not the root.
bool othersCanRun(const std::string& path) {
  for (std::filesystem::path step = path; step != step.root_path(); step = step.parent_path()) {
    struct stat st {};
    if (stat(step.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}


void RunnerTest::TearDown() {
  // The status is ignored because a test may have unloaded its job already.
  for (const std::string& label : labels_) bootout(label);
  for (const std::string& label : labels_) {
    EXPECT_FALSE(std::filesystem::exists(jobCgroup(label))) << label;
    EXPECT_FALSE(std::filesystem::exists(reaperCgroup(label))) << label;
  }
}

// The pid separates test processes running at once, and the static counter separates tests within
// one process.
std::string RunnerTest::newLabel() {
  static int counter = 0;
  std::string label = "test.runner." + std::to_string(getpid()) + "." + std::to_string(++counter);
  labels_.push_back(label);
  return label;
}

// Output paths are fixed, so jobs of one test share the same two files.
PlistEntries RunnerTest::shellJob(const std::string& label, const std::string& script) {
  return {{"Label", xmlString(label)},
          {"ProgramArguments", xmlStringArray({"/bin/sh", "-c", script})},
          {"RunAtLoad", "<true/>"},
          {"KeepAlive", "<false/>"},
          {"ExitTimeOut", "<integer>1</integer>"},
          {"StandardOutPath", xmlString(dir_ + "/out")},
          {"StandardErrorPath", xmlString(dir_ + "/err")}};
}

std::string RunnerTest::writePlist(const PlistEntries& entries) {
  std::string path = dir_ + "/job" + std::to_string(++plists_) + ".plist";
  writeFile(path, plistXml(entries), 0600);
  return path;
}

RunResult RunnerTest::runner(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{CORDWELL_LAUNCHCTL};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProgram(argv);
}

RunResult RunnerTest::bootstrap(const PlistEntries& entries) {
  return runner({"bootstrap", domainTarget(), writePlist(entries)});
}

RunResult RunnerTest::bootout(const std::string& label) {
  return runner({"bootout", domainTarget() + "/" + label});
}

std::string RunnerTest::domainTarget() const { return "gui/" + std::to_string(geteuid()); }

std::string RunnerTest::domainCgroup() const {
  auto mount = platform::cgroup2Mount();
  // Without a cgroup2 mount the path leads nowhere, so existence checks answer false instead of
  // dereferencing an empty result.
  return (mount ? mount->path : std::string("/nonexistent")) + "/cordwell.gui-" +
         std::to_string(geteuid());
}

std::string RunnerTest::jobCgroup(const std::string& label) const {
  return domainCgroup() + "/" + label;
}

std::string RunnerTest::reaperCgroup(const std::string& label) const {
  return domainCgroup() + "/.reaper." + label;
}

}  // namespace cordwell::test
