/*
 * Passes the kept descriptors of one process from holder to holder and closes them at the end. A
 * move empties the source's file records and clears its known flags, so its destructor finds no
 * file to close. Assignment and destruction both go through releaseFiles, which checks each
 * descriptor's identity before closing it.
 */
#include "platform/process/kept_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace cordwell::platform {
namespace {

void release(KeptFile& file) {
  struct stat st {};
  // If descriptor 7 was closed elsewhere and now names another file, device or inode differs and 7
  // stays open.
  if (file.fd >= 0 && fstat(file.fd, &st) == 0 && st.st_dev == file.device &&
      st.st_ino == file.inode) {
    close(file.fd);
  }
  // Forgotten even when not closed, so a second release does nothing.
  file = KeptFile{};
}

}  // namespace

KeptProcess::KeptProcess(KeptProcess&& other) noexcept
    : process(std::move(other.process)),
      version(other.version),
      directory(std::exchange(other.directory, KeptFile{})),
      loginuid(std::exchange(other.loginuid, KeptFile{})),
      sessionid(std::exchange(other.sessionid, KeptFile{})),
      startKnown(std::exchange(other.startKnown, false)),
      startTicks(std::exchange(other.startTicks, 0)),
      executableKnown(std::exchange(other.executableKnown, false)),
      executable(std::exchange(other.executable, ExecutableFile{})),
      imagePath(std::move(other.imagePath)),
      auditKnown(std::exchange(other.auditKnown, false)),
      loginuidText(std::move(other.loginuidText)),
      sessionidText(std::move(other.sessionidText)) {}

KeptProcess& KeptProcess::operator=(KeptProcess&& other) noexcept {
  if (this == &other) return *this;
  // Must run before the records below are overwritten, or their descriptors would leak; the old
  // pidfd is closed by PidFd's own assignment.
  releaseFiles();
  process = std::move(other.process);
  version = other.version;
  directory = std::exchange(other.directory, KeptFile{});
  loginuid = std::exchange(other.loginuid, KeptFile{});
  sessionid = std::exchange(other.sessionid, KeptFile{});
  startKnown = std::exchange(other.startKnown, false);
  startTicks = std::exchange(other.startTicks, 0);
  executableKnown = std::exchange(other.executableKnown, false);
  executable = std::exchange(other.executable, ExecutableFile{});
  imagePath = std::move(other.imagePath);
  auditKnown = std::exchange(other.auditKnown, false);
  loginuidText = std::move(other.loginuidText);
  sessionidText = std::move(other.sessionidText);
  return *this;
}

KeptProcess::~KeptProcess() { releaseFiles(); }

void KeptProcess::releaseFiles() {
  release(directory);
  release(loginuid);
  release(sessionid);
}

}  // namespace cordwell::platform
