/*
 * Creates or opens the state file, checks its type, owner, mode and exact size, then maps it
 * shared, so that processes mapping the same file see each other's writes. A failure on the way
 * passes through one lambda that undoes what was acquired.
 */
#include "session/shared_session.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/failure.h"

namespace cordwell {

Mapping::Mapping(const std::string& path, bool create) {
  // Whatever was acquired is released before a failure leaves the constructor, which
  // does not run the destructor.
  auto failWith = [this](const char* code) {
    if (map != nullptr) munmap(map, sizeof(SharedSession));
    if (fd >= 0) close(fd);
    map = nullptr;
    fd = -1;
    fail(code);
  };

  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
  fd = open(path.c_str(), flags, 0600);
  if (fd < 0) failWith("state-file");
  // A new file is empty and would fail the size check below.
  if (create && ftruncate(fd, sizeof(SharedSession)) != 0) failWith("state-file");

  struct stat status {};
  if (fstat(fd, &status) != 0) failWith("state-file");
  if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0 ||
      status.st_size != static_cast<off_t>(sizeof(SharedSession))) {
    failWith("state-file");
  }

  void* address =
      mmap(nullptr, sizeof(SharedSession), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) failWith("state-map");
  map = static_cast<SharedSession*>(address);

  if (create) {
    std::memset(address, 0, sizeof(SharedSession));
    // Stamped after the zeroing, which would erase it; an opener that maps the file before this
    // fails with "state-abi".
    map->magic.store(kSharedSessionMagic);
  } else if (map->magic.load() != kSharedSessionMagic) {
    failWith("state-abi");
  }
}

Mapping::~Mapping() {
  if (map != nullptr) munmap(map, sizeof(SharedSession));
  if (fd >= 0) close(fd);
}

}  // namespace cordwell
