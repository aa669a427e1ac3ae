#include "platform/process/proved_executable.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

namespace cordwell::platform {
namespace {

struct ProvedFile {
  ExecutableFile file;
  int pin = -1;  // O_PATH descriptor of the file: its inode is not reused while open
};

struct ProvedFiles {
  std::mutex mutex;
  std::unordered_map<std::string, ProvedFile> byPath;
};

// A browser runs a handful of distinct executables; past this many a new one is still
// accepted while its link reads plainly, only not remembered for after its removal.
constexpr size_t kProvedLimit = 64;

ProvedFiles& provedFiles() {
  static ProvedFiles* files = new ProvedFiles;  // never destroyed: used until the very end
  return *files;
}

// Opens the file behind the exe link, checked to be `file`; -1 when it cannot be.
int pinFile(int procDirectory, const ExecutableFile& file) {
  int pin = openat(procDirectory, "exe", O_PATH | O_CLOEXEC);
  if (pin < 0) return -1;
  struct stat st {};
  if (fstat(pin, &st) != 0 || static_cast<uint64_t>(st.st_dev) != file.device ||
      static_cast<uint64_t>(st.st_ino) != file.inode) {
    close(pin);
    return -1;
  }
  return pin;
}

}  // namespace

bool executableFileAt(int procDirectory, ExecutableFile& out) {
  struct stat st {};
  if (fstatat(procDirectory, "exe", &st, 0) != 0) return false;
  out = ExecutableFile{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

bool provedExecutablePath(int procDirectory, const std::string& link, const ExecutableFile& file,
                          std::string& out, bool* pinned) {
  static const std::string deleted = " (deleted)";
  const bool gone = link.size() > deleted.size() &&
                    link.compare(link.size() - deleted.size(), deleted.size(), deleted) == 0;
  std::string path = gone ? link.substr(0, link.size() - deleted.size()) : link;
  if (pinned != nullptr) *pinned = false;
  ProvedFiles& files = provedFiles();
  std::lock_guard<std::mutex> lock(files.mutex);
  auto found = files.byPath.find(path);
  if (found != files.byPath.end()) {
    if (!(found->second.file == file)) {
      errno = ENOENT;
      return false;
    }
    if (pinned != nullptr) *pinned = true;
  } else if (gone) {
    errno = ENOENT;
    return false;
  } else if (files.byPath.size() < kProvedLimit) {
    int pin = pinFile(procDirectory, file);
    if (pin >= 0) files.byPath.emplace(path, ProvedFile{file, pin});
    if (pinned != nullptr) *pinned = pin >= 0;
  }
  out = std::move(path);
  return true;
}

}  // namespace cordwell::platform
