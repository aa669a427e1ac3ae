/*
 * Creates a session's private directory, generates the values that identify the session, and
 * passes them on through a JSON file in that directory. The writer creates the file once; the
 * reader checks the directory, then the opened file, and only then takes in its bytes. What it
 * returns is known to be a JSON object and nothing more, so callers judge the members themselves.
 */
#include "session/session_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "base/failure.h"
#include "base/local_socket.h"
#include "base/result_line.h"
#include "platform/io/scoped_fd.h"
#include "platform/process/own_executable.h"
#include "platform/text/base64.h"
#include "platform/text/random_bytes.h"
#include "platform/text/uuid_text.h"
#include "session/config_read_hook.h"
#include "session/session_paths.h"

namespace cordwell {
namespace {

// Larger files are not a session's configuration and are never read.
constexpr off_t kConfigSizeLimit = 16384;

std::atomic<ConfigReadHook> configReadHook{nullptr};

// Any group or other permission bit disqualifies: 0600 & 077 is 0, while 0640 & 077 leaves 040.
bool isPrivateTo(const struct stat& status, uid_t user) {
  return status.st_uid == user && (status.st_mode & 077) == 0;
}

std::string configPath(const std::string& dir) { return dir + "/config.json"; }

}  // namespace

std::string makeSessionDirectory() {
  if (!makeSessionDirectoryParent()) return {};
  // mkdtemp replaces the six X's in place, so the path must be a writable string that ends in
  // them.
  std::string path = sessionDirectoryParent(geteuid()) + "/" + kSessionDirectoryPrefix + "XXXXXX";
  if (mkdtemp(path.data()) == nullptr) return {};
  // mkdtemp's mode is subject to the umask; this sets exactly 0700 whatever the umask was.
  chmod(path.c_str(), 0700);
  return path;
}

std::string helperPath() { return platform::ownExecutablePath(); }

std::string makeSessionLabel() {
  return kSessionLabelPrefix + utf8(nlohmann::json(platform::randomUuidText()));
}

SessionNonce makeSessionNonce() {
  SessionNonce nonce{};
  platform::randomBytes(nonce.data(), nonce.size());
  return nonce;
}

void writeConfig(const std::string& dir, int clientPid, const std::string& helper,
                 const std::string& label, const SessionNonce& nonce) {
  std::string text;
  try {
    text = nlohmann::json{{"clientPid", clientPid},
                          {"helper", helper},
                          {"label", label},
                          {"nonce", platform::base64Encode(nonce.data(), nonce.size())}}
               .dump();
  } catch (const nlohmann::json::exception&) {
    fail("config-create");  // a path or label that is not UTF-8 has no JSON form
  }
  platform::ScopedFd file(open(configPath(dir).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file || !writeAll(file.get(), text.data(), text.size())) fail("config-create");
}

nlohmann::json readConfig(const std::string& dir) {
  uid_t user = geteuid();
  struct stat directory {};
  // lstat does not follow a link, so a symbolic link at this path fails the directory test.
  if (lstat(dir.c_str(), &directory) != 0 || !S_ISDIR(directory.st_mode) ||
      !isPrivateTo(directory, user)) {
    fail("private-directory");
  }

  // Non-blocking, so that a FIFO in place of the file is refused instead of waiting
  // for a writer; reads of a regular file are not affected.
  platform::ScopedFd configFile(open(configPath(dir).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!configFile) fail("private-config");
  struct stat file {};
  // Checked on the open descriptor, so the file judged here is the one read below, even if its
  // name is replaced meanwhile.
  if (fstat(configFile.get(), &file) != 0 || !S_ISREG(file.st_mode) || !isPrivateTo(file, user) ||
      file.st_size > kConfigSizeLimit) {
    fail("private-config");
  }

  if (ConfigReadHook hook = configReadHook.load()) hook(configFile.get());
  std::vector<char> bytes(static_cast<size_t>(file.st_size));
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = read(configFile.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank since fstat reaches its end early (n is 0) and fails here; bytes added
    // since then are not read.
    if (n <= 0) fail("config-read");
    filled += static_cast<size_t>(n);
  }
  configFile.reset();

  // With exceptions off, malformed or empty text gives a discarded value, which is not an object
  // and so fails the next check.
  nlohmann::json config = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!config.is_object()) fail("config-json");
  return config;
}

void replaceConfigReadHook(ConfigReadHook hook) { configReadHook.store(hook); }

}  // namespace cordwell
