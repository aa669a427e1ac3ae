// The real binary driven as a host drives it: refusals with and without a line, and
// what happens when the result line cannot be written.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process_helpers.h"
#include "support/temp_dir.h"

namespace cordwell::test {
namespace {

const std::string kNotVerified = "{\"code\":\"MAC_GUARD_NOT_VERIFIED\",\"ok\":false}\n";

TEST(CommandLine, RefusesUnmatchedFormsWithOneLine) {
  const std::string pid = std::to_string(getpid());
  const std::vector<std::vector<std::string>> forms = {
      {},
      {"--capabilities", "extra"},
      {"--root-session"},
      {"--watch-session"},
      {"--cleanup-session"},
      {"--unknown"},
      {"--unknown", "x"},
      {pid, "extra"},  // the parent's pid, plus an argument
      // Appended to a string, not prepended: GCC 12 at -O3 warns wrongly (-Wrestrict)
      // about the inlined insert that prepending a literal becomes.
      {std::string("0") + pid},
      {std::string("+") + pid},
      {std::to_string(getpid() + 1)},
      {"--test-session", "x", "y"},
      {""},
  };
  for (const auto& form : forms) {
    std::string shown;
    for (const std::string& argument : form) shown += " [" + argument + "]";
    RunResult run = runCordwell(form);
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_EQ(run.out, kNotVerified) << shown;
    EXPECT_EQ(run.err, "") << shown;
  }
}

TEST(CommandLine, RefusesMalformedRequestsSilently) {
  const std::vector<std::vector<std::string>> forms = {
      {"--swap-update-bundles"},
      {"--swap-update-bundles", "/tmp/N.app"},
      {"--swap-update-bundles", "/tmp/N.app", "/tmp/N.app.qnnew-1", "x"},
      {"--inspect-process"},
      {"--inspect-process", "12x"},
      {"--inspect-process", "2147483648"},
      {"--inspect-process", "0"},
      {"--inspect-process", ""},
      {"--inspect-process", "1", "2"},
      {"--inspect-process", "1", "2", "3", "4"},
      {"--stop-owned-process", "1"},
      {"--stop-owned-process", "-1", "2", "/bin/x"},
      {"--suspend-owned-process", "1"},
      {"--suspend-owned-process", "1 ", "2", "/bin/x"},
  };
  for (const auto& form : forms) {
    std::string shown;
    for (const std::string& argument : form) shown += " [" + argument + "]";
    RunResult run = runCordwell(form);
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_EQ(run.err, "") << shown;
  }
}

TEST(CommandLine, AcceptedOwnedProcessRequestReachesItsCommand) {
  // Whatever the command finds out, a well-formed request is answered with one line.
  RunResult run = runCordwell({"--inspect-process", std::to_string(getpid())});
  EXPECT_EQ(run.err, "");
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
  EXPECT_TRUE(nlohmann::json::parse(run.out).is_object());
}

TEST(CommandLine, AgentModesFailQuietlyOnAMissingDirectory) {
  TempDir scratch;
  for (const char* mode : {"--root-session", "--watch-session", "--cleanup-session"}) {
    RunResult run = runCordwell({mode, scratch / "missing"});
    EXPECT_NE(run.status, 0) << mode;
    EXPECT_EQ(run.err, "") << mode;
  }
}

struct Outcome {
  int status = -1;  // exit status, or -signal when killed
  std::string err;
};

// Runs Cordwell with standard output prepared by `prepareStdout` inside the child.
Outcome runWithStdout(const std::vector<std::string>& arguments,
                      const std::function<void()>& prepareStdout) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv{CORDWELL_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    dup2(err[1], 2);
    prepareStdout();
    execv(args[0], args.data());
    _exit(127);
  }
  close(err[1]);
  Outcome outcome;
  char buffer[256];
  ssize_t n;
  while ((n = read(err[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    outcome.err.append(buffer, static_cast<size_t>(n));
  }
  close(err[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return outcome;
}

TEST(ResultLineWrite, EndsWithStatusTwoWhenStandardOutputFails) {
  int pipeWithoutReader[2];
  ASSERT_EQ(pipe2(pipeWithoutReader, O_CLOEXEC), 0);
  close(pipeWithoutReader[0]);
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      // Without its own SIGPIPE setting the process would die of the signal here.
      {"pipe without reader", [&] { dup2(pipeWithoutReader[1], 1); }},
      {"full device",
       [] {
         int full = open("/dev/full", O_WRONLY);
         dup2(full, 1);
       }},
      {"closed", [] { close(1); }},
  };
  for (const Case& c : cases) {
    for (const char* form : {"--capabilities", "--unknown"}) {
      Outcome outcome = runWithStdout({form}, c.prepare);
      EXPECT_EQ(outcome.status, 2) << c.name << " " << form;
      EXPECT_EQ(outcome.err, "") << c.name << " " << form;
    }
  }
  close(pipeWithoutReader[1]);
}

TEST(ResultLineWrite, StopsAfterTheBytesThatFitWithoutALineFeed) {
  TempDir scratch;
  std::string file = scratch / "out";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A file size limit makes the kernel accept the first 10 bytes and refuse the rest.
  Outcome outcome = runWithStdout({"--capabilities"}, [fd] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {10, 10};
    setrlimit(RLIMIT_FSIZE, &limit);
    dup2(fd, 1);
  });
  close(fd);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err, "");
  std::string written = readFile(file);
  std::string whole = runCordwell({"--capabilities"}).out;
  ASSERT_GT(whole.size(), 10u);
  EXPECT_EQ(written, whole.substr(0, 10));
}

}  // namespace
}  // namespace cordwell::test
