// "--capabilities": what this build is, and the preflight of what this machine allows,
// read as root, as a user outside any delegated subtree, as one inside one, and under a
// kernel that refuses the session's namespaces.
#include <elf.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/cgroup/cgroup_mount.h"
#include "support/namespace_refusal.h"
#include "support/process_helpers.h"

namespace cordwell::test {
namespace {

// Runs the binary under different users, cgroup placements and a kernel refusal, and reads one
// JSON line from each run. All reports pass through this function, which expects status 0 and a
// silent error stream even where the machine is not ready: a refusal is told in the report's
// fields, not by the exit status. Empty output becomes an empty object, because parsing it would
// throw; the field checks then fail instead. A part that reports a refusal must also carry a
// reason and a fix.
nlohmann::json parseReport(const RunResult& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(run.out.empty());
  if (run.out.empty()) return nlohmann::json::object();
  EXPECT_EQ(run.out.back(), '\n');
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
  return nlohmann::json::parse(run.out);
}

// The architecture the Cordwell binary under test was built for, by the machine field of
// its ELF header, in the host's names; "" for one the host has no name for.
std::string builtArchitecture() {
  std::ifstream binary(CORDWELL_BINARY, std::ios::binary);
  unsigned char header[EI_NIDENT + 4] = {};
  if (!binary.read(reinterpret_cast<char*>(header), sizeof header)) return "";
  if (header[EI_DATA] != ELFDATA2LSB) return "";
  // e_machine follows e_ident and e_type in both ELF classes.
  unsigned machine = header[EI_NIDENT + 2] | (header[EI_NIDENT + 3] << 8);
  switch (machine) {
    case EM_X86_64: return "x64";
    case EM_AARCH64: return "arm64";
    case EM_386: return "ia32";
    default: return "";
  }
}

// A fix names only what the user has: commands of the system, no script of this repository.
void expectUsableFix(const nlohmann::json& part) {
  ASSERT_TRUE(part.contains("reason")) << part;
  // Both keys must be known to exist before the lookup below, since operator[] on a const object
  // may not be used with a missing key.
  ASSERT_TRUE(part.contains("fix")) << part;
  const std::string fix = part["fix"];
  EXPECT_EQ(fix.find("scripts/"), std::string::npos) << fix;
  EXPECT_EQ(fix.find("delegate-cgroup"), std::string::npos) << fix;
}

TEST(Capabilities, ReportsTheBuildAndWhatThisMachineAllows) {
  auto report = parseReport(runCordwell({"--capabilities"}));
  EXPECT_EQ(report.size(), 11u) << report;
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["platform"], "linux");
  ASSERT_TRUE(report["protocol"].is_number_integer());
  EXPECT_EQ(report["protocol"], 2);
  std::string built = builtArchitecture();
  ASSERT_NE(built, "") << "the binary's ELF machine is none the host names";
  EXPECT_EQ(report["compiledArch"], built);
  EXPECT_EQ(report["translated"], false);
  EXPECT_EQ(report["processIdentity"], true);
  EXPECT_EQ(report["guardian"], true);

  auto mount = platform::cgroup2Mount();
  ASSERT_TRUE(report["cgroups"].is_object());
  EXPECT_EQ(report["cgroups"]["available"], mount.has_value());
  if (mount) {
    EXPECT_EQ(report["cgroups"]["mount"], mount->path);
  }
  ASSERT_TRUE(report["jobs"].is_object());
  ASSERT_TRUE(report["namespaces"].is_object());
  EXPECT_TRUE(report["namespaces"]["allowed"].is_boolean());
  if (geteuid() == 0 && mount) {
    EXPECT_EQ(report["jobs"]["placement"], "root");
    EXPECT_EQ(report["jobs"]["cgroup"], mount->path + "/cordwell.gui-0");
    EXPECT_EQ(report["namespaces"]["allowed"], true);
    EXPECT_EQ(report["ready"], true);
  }
}

// Cordwell run as `user` (by setpriv, or inside the user's delegated subtree).
RunResult capabilitiesAs(const struct passwd& user, bool delegated) {
  std::vector<std::string> argv;
  if (delegated) {
    argv = {CORDWELL_DELEGATE_CGROUP, user.pw_name};
  } else {
    // Clearing the groups matters because root's supplementary groups would otherwise stay with
    // the process. The "--" ends setpriv's own options.
    argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.pw_uid),
            "--regid=" + std::to_string(user.pw_gid), "--clear-groups", "--"};
  }
  argv.push_back(CORDWELL_BINARY);
  argv.push_back("--capabilities");
  return runProgram(argv);
}

TEST(Capabilities, SaysWhereAnUnprivilegedUsersJobsWouldGo) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "running as other users needs root";
  const struct passwd* found = getpwnam("nobody");
  if (found == nullptr) GTEST_SKIP() << "no unprivileged user on this machine";
  const struct passwd user = *found;
  // Asks as that user whether the binary can be executed: a build under a private directory would
  // fail for its permissions, not for anything the report says.
  if (runProgram({"/usr/bin/setpriv", "--reuid=" + std::to_string(user.pw_uid), "--regid=" +
                  std::to_string(user.pw_gid), "--clear-groups", "--", "/usr/bin/test", "-x",
                  CORDWELL_BINARY}).status != 0) {
    GTEST_SKIP() << "the built Cordwell is private to its owner";
  }
  // With a mount at /sys/fs/cgroup and uid 65534 this is /sys/fs/cgroup/cordwell.gui-65534. Both
  // rows expect the same path, even where no job can be placed in it yet.
  const std::string domain =
      platform::cgroup2Mount()->path + "/cordwell.gui-" + std::to_string(user.pw_uid);
  const bool domainExisted = std::filesystem::exists(domain);

  struct Case {
    bool delegated;
    const char* placement;
    bool ready;
  };
  for (const Case& c : {Case{false, "none", false}, Case{true, "delegated-subtree", true}}) {
    SCOPED_TRACE(c.placement);
    auto report = parseReport(capabilitiesAs(user, c.delegated));
    EXPECT_EQ(report["platform"], "linux");
    EXPECT_EQ(report["jobs"]["placement"], c.placement) << report;
    EXPECT_EQ(report["jobs"]["cgroup"], domain);
    EXPECT_EQ(report["ready"], c.ready);
    if (c.ready) {
      EXPECT_FALSE(report["jobs"].contains("fix"));
    } else {
      expectUsableFix(report["jobs"]);
      // No manager of the user answers here: the fix is root's hand-over, and names no
      // command of a manager the user does not have.
      const std::string fix = report["jobs"]["fix"];
      EXPECT_NE(fix.find("chown " + std::string(user.pw_name) + " " + domain), std::string::npos)
          << fix;
      EXPECT_EQ(fix.find("systemd-run"), std::string::npos) << fix;
    }
  }
  // Removes the domain only if it was not there before the test; rmdir takes no cgroup that still
  // has children or processes.
  if (!domainExisted) rmdir(domain.c_str());
}

TEST(Capabilities, SaysWhenTheKernelRefusesTheBrowsersNamespaces) {
  RunResult run;
  int out[2];
  // Close-on-exec drops both pipe ends when the binary starts; the copy that dup2 puts on
  // descriptor 1 lacks the flag and stays open.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], 1);
    // The filter is installed after the fork, so it binds the child and lasts through exec while
    // the test process stays free of it. Status 127 means no filter and leads to a skip; 126 means
    // the exec failed and fails the status check in parseReport.
    if (!refuseNetworkNamespaces()) _exit(127);
    execl(CORDWELL_BINARY, CORDWELL_BINARY, "--capabilities", static_cast<char*>(nullptr));
    _exit(126);
  }
  // While the parent held its own write end, the read loop would never see the end of the output.
  // Reading comes before waitpid so that a child facing a full pipe cannot block for good.
  close(out[1]);
  char buffer[4096];
  ssize_t count;
  while ((count = read(out[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, count);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 127) GTEST_SKIP() << "no seccomp filter on this machine";
  run.status = WEXITSTATUS(status);
  // Only standard output was piped; the child's errors go to the test's own stream, and the empty
  // string merely satisfies parseReport.
  run.err = "";
  auto report = parseReport(run);
  EXPECT_EQ(report["namespaces"]["allowed"], false) << report;
  expectUsableFix(report["namespaces"]);
  EXPECT_NE(report["namespaces"]["reason"].get<std::string>().find("unshare"), std::string::npos);
}

}  // namespace
}  // namespace cordwell::test
