// The order in which command-line forms are tested, checked on the pure chooser so that
// rows whose modes are not observable from outside (client mode) are covered too.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "entry/mode_selection.h"

namespace cordwell {
namespace {

// Stands for the host's pid: only the exact text "123" with nothing after it selects client mode,
// so "124" and "12" are near misses.
constexpr long kParent = 123;

// Puts a program path in slot 0, as a real argv has, so an empty list still gives a count of 1.
// The pointers borrow from `arguments`, which lives until the call returns. No null entry ends the
// array, so the count is its only bound.
ModeChoice choose(std::vector<std::string> arguments) {
  std::vector<const char*> argv{"/opt/Cordwell"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  return chooseMode(static_cast<int>(argv.size()), argv.data(), kParent);
}

struct Row {
  std::vector<std::string> arguments;
  Mode mode;
  // Zero means the row makes no claim about the pid; it is free for this because parsePid refuses
  // "0".
  int pid = 0;
};

TEST(ModeSelection, FollowsTheTableInOrder) {
  const Row rows[] = {
      {{}, Mode::notVerified},
      {{"123"}, Mode::client},
      {{"0123"}, Mode::notVerified},  // canonical text only
      {{"+123"}, Mode::notVerified},
      {{"123 "}, Mode::notVerified},
      {{"124"}, Mode::notVerified},
      {{"12"}, Mode::notVerified},
      {{"123", "x"}, Mode::notVerified},
      {{"--test-session"}, Mode::client},
      {{"--test-session", "x"}, Mode::notVerified},
      {{"--capabilities"}, Mode::capabilities},
      {{"--capabilities", "x"}, Mode::notVerified},
      {{"--swap-update-bundles", "/a/N.app", "/a/N.app.qnnew-1"}, Mode::swapBundles},
      {{"--swap-update-bundles", "/a/N.app"}, Mode::refusedSilently},
      {{"--swap-update-bundles"}, Mode::refusedSilently},
      {{"--swap-update-bundles", "a", "b", "c"}, Mode::refusedSilently},
      {{"--inspect-process", "42"}, Mode::inspectProcess, 42},
      {{"--inspect-process", "42", "1", "/bin/x"}, Mode::inspectProcess, 42},
      {{"--inspect-process", "42", "1"}, Mode::refusedSilently},
      {{"--inspect-process"}, Mode::refusedSilently},
      {{"--stop-owned-process", "42", "1", "/bin/x"}, Mode::stopOwnedProcess, 42},
      {{"--stop-owned-process", "42"}, Mode::refusedSilently},
      {{"--suspend-owned-process", "42", "1", "/bin/x"}, Mode::suspendOwnedProcess, 42},
      {{"--suspend-owned-process", "42"}, Mode::refusedSilently},
      {{"--suspend-owned-process", "42", "1", "/bin/x", "y"}, Mode::refusedSilently},
      {{"--root-session", "/tmp/d"}, Mode::rootAgent},
      {{"--root-session"}, Mode::notVerified},
      {{"--root-session", "/tmp/d", "x"}, Mode::notVerified},
      {{"--watch-session", "/tmp/d"}, Mode::watchAgent},
      {{"--cleanup-session", "/tmp/d"}, Mode::cleanupSession},
      {{"--unknown", "/tmp/d"}, Mode::notVerified},
      {{"123", "x", "y", "z", "w"}, Mode::notVerified},
  };
  for (const Row& row : rows) {
    // The brackets make a trailing space visible: "123 " is shown as [123 ].
    std::string shown;
    for (const std::string& argument : row.arguments) shown += " [" + argument + "]";
    ModeChoice choice = choose(row.arguments);
    EXPECT_EQ(choice.mode, row.mode) << shown;
    if (row.pid != 0) {
      EXPECT_EQ(choice.pid, row.pid) << shown;
    }
  }
}

// Leading blanks, a plus sign and leading zeros pass, while anything after the digits fails, as
// does a value outside 1 to 2147483647. This is looser than the client form above, where "0123" is
// refused although its value equals the parent's pid.
TEST(ModeSelection, AcceptsPidsAsTheDecimalConversionDoes) {
  struct PidCase {
    const char* text;
    bool accepted;
    int pid;
  };
  const PidCase cases[] = {
      {"1", true, 1},           {"2147483647", true, 2147483647},
      {" 7", true, 7},          {"+7", true, 7},
      {"007", true, 7},         {"0", false, 0},
      {"", false, 0},           {"-1", false, 0},
      {"2147483648", false, 0}, {"99999999999999999999", false, 0},
      {"12x", false, 0},        {"7 ", false, 0},
      {"0x10", false, 0},
  };
  for (const PidCase& c : cases) {
    int pid = 0;
    EXPECT_EQ(parsePid(c.text, pid), c.accepted) << "[" << c.text << "]";
    // The number is compared only on success; what a refusal leaves in `pid` is not pinned down
    // here.
    if (c.accepted) {
      EXPECT_EQ(pid, c.pid) << "[" << c.text << "]";
    }
  }
}

}  // namespace
}  // namespace cordwell
