/*
 * Maps the argument count and first argument to a mode, without running anything. Swap and
 * owned-process requests are recognised by name before their count is checked, so a wrong count is
 * refused silently. The other forms must match both count and name. The caller relies on these
 * counts when it reads argv[2] and beyond.
 */
#include "entry/mode_selection.h"

#include <cerrno>
#include <cstdlib>

namespace cordwell {
namespace {

ModeChoice ownedProcessChoice(Mode mode, int argc, const char* const* argv) {
  bool pidOnlyAllowed = mode == Mode::inspectProcess;
  // Five arguments carry a pid, start ticks and an image path; only inspection may give the pid
  // alone.
  if (argc != 5 && !(argc == 3 && pidOnlyAllowed)) return {Mode::refusedSilently};
  int pid = 0;
  if (!parsePid(argv[2], pid)) return {Mode::refusedSilently};
  return {mode, pid};
}

}  // namespace

bool parsePid(const char* text, int& pid) {
  // strtol reports overflow through errno but does not clear it on success, so an old error would
  // reject a good pid.
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  // This also rejects an empty text, which strtol turns into 0 with no characters left over.
  if (value < 1 || value > 2147483647L) return false;
  pid = static_cast<int>(value);
  return true;
}

ModeChoice chooseMode(int argc, const char* const* argv, long parentPid) {
  if (argc < 2) return {Mode::notVerified};
  std::string first = argv[1];
  if (first == "--swap-update-bundles") {
    return {argc == 4 ? Mode::swapBundles : Mode::refusedSilently};
  }
  if (first == "--inspect-process") return ownedProcessChoice(Mode::inspectProcess, argc, argv);
  if (first == "--stop-owned-process") {
    return ownedProcessChoice(Mode::stopOwnedProcess, argc, argv);
  }
  if (first == "--suspend-owned-process") {
    return ownedProcessChoice(Mode::suspendOwnedProcess, argc, argv);
  }
  if (argc == 3) {
    if (first == "--root-session") return {Mode::rootAgent};
    if (first == "--watch-session") return {Mode::watchAgent};
    if (first == "--cleanup-session") return {Mode::cleanupSession};
    return {Mode::notVerified};
  }
  if (argc == 2) {
    if (first == "--capabilities") return {Mode::capabilities};
    if (first == "--test-session") return {Mode::client};
    // Only the parent's own pid, in canonical decimal, selects client mode.
    if (first == std::to_string(parentPid)) return {Mode::client};
    // "012" or "+12" ends here even when the parent's pid is 12, because the comparison is by
    // text.
    return {Mode::notVerified};
  }
  return {Mode::notVerified};
}

}  // namespace cordwell
