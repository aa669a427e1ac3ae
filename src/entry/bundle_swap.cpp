/*
 * Exchanges an installed bundle with a staged one beside it. The two paths are first checked as
 * text, and a refusal there returns 2 with no output. The shared parent directory is then opened,
 * and the checks on both entries and the exchange itself work by name relative to that descriptor.
 * A failure after the open goes through swapFailed, which returns 1.
 */
#include "entry/bundle_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/result_line.h"
#include "base/utf8_text.h"
#include "platform/io/canonical_path.h"
#include "platform/io/directory_exchange.h"

namespace cordwell {
namespace {

constexpr const char* kStagingPrefix = ".qnnew-";

// Trailing slashes do not count ("/a/b/" is "/a/b"); a path of only slashes is "/".
std::string withoutTrailingSlashes(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? path : "/";
  return path.substr(0, end + 1);
}

std::string lastComponent(const std::string& path) {
  std::string trimmed = withoutTrailingSlashes(path);
  if (trimmed == "/") return trimmed;
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// "/a/My.app/" gives "/a", "/My.app" gives "/", and a name without a slash gives an empty string.
std::string parentOf(const std::string& path) {
  std::string trimmed = withoutTrailingSlashes(path);
  size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return "";
  std::string parent = withoutTrailingSlashes(trimmed.substr(0, slash));
  return parent.empty() ? "/" : parent;
}

bool allDigits(const std::string& text) {
  // An empty text must fail: it is what the caller passes when the staged name lacks the prefix or
  // has nothing after it.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Closes the descriptor, so the caller must return at once and not use it again.
int swapFailed(int dirFd) {
  close(dirFd);
  emit(failureLine("UPDATE_SWAP_FAILED"));
  return 1;
}

}  // namespace

int swapUpdateBundles(const char* bundleArgument, const char* stagedArgument) {
  std::string bundle = bundleArgument;
  std::string staged = stagedArgument;
  if (!isValidUtf8(bundle) || !isValidUtf8(staged)) return 2;

  std::string parent = parentOf(bundle);
  std::string name = lastComponent(bundle);
  // For "/a/My.app" the staged name must be "My.app.qnnew-" and digits, so "My.app.qnnew-42"
  // leaves "42".
  std::string prefix = name + kStagingPrefix;
  std::string stagedName = lastComponent(staged);
  std::string digits =
      stagedName.starts_with(prefix) ? stagedName.substr(prefix.size()) : std::string();

  if (!bundle.starts_with('/') || !staged.starts_with('/')) return 2;
  if (!name.ends_with(".app")) return 2;
  if (parentOf(staged) != parent) return 2;
  if (!allDigits(digits)) return 2;
  // The parent must already be canonical: no link, "." or ".." may redirect the swap.
  if (platform::canonicalPath(parent) != parent) return 2;

  // Holding the directory open ties the later steps to this one directory, even if its path is
  // renamed meanwhile.
  int dirFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return 1;

  struct stat installed {};
  struct stat successor {};
  // Links are not followed, so a link in either place fails the directory test below.
  if (fstatat(dirFd, name.c_str(), &installed, AT_SYMLINK_NOFOLLOW) != 0) return swapFailed(dirFd);
  if (fstatat(dirFd, stagedName.c_str(), &successor, AT_SYMLINK_NOFOLLOW) != 0) {
    return swapFailed(dirFd);
  }
  if (!S_ISDIR(installed.st_mode) || !S_ISDIR(successor.st_mode)) return swapFailed(dirFd);
  if (successor.st_uid != geteuid()) return swapFailed(dirFd);
  // A rename cannot cross file systems. With equal devices, equal inode numbers then mean both
  // names reach the same directory.
  if (installed.st_dev != successor.st_dev) return swapFailed(dirFd);
  if (installed.st_ino == successor.st_ino) return swapFailed(dirFd);

  if (!platform::exchangeEntries(dirFd, name, stagedName)) return swapFailed(dirFd);
  // The exchange has already happened, so a failed sync is only reported in the result and the
  // status stays 0.
  bool synced = platform::syncDirectory(dirFd);
  close(dirFd);
  emit(nlohmann::json{{"ok", true}, {"exchanged", true}, {"directorySynced", synced}});
  return 0;
}

}  // namespace cordwell
