#pragma once
// A private directory for the targets that read their input from a file, removed when
// the fuzzer exits.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cordwell::fuzz {

inline std::string& scratchDirectory() {
  static std::string path;
  return path;
}

inline std::string& scratchFile() {
  static std::string path;
  return path;
}

inline void removeScratch() {
  unlink(scratchFile().c_str());
  rmdir(scratchDirectory().c_str());
}

// Makes the directory (mode 0700) once; `name` is the file inside it that
// writeScratch() fills.
inline void makeScratch(const char* name) {
  char pattern[] = "/tmp/cordwell-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  scratchDirectory() = pattern;
  scratchFile() = scratchDirectory() + "/" + name;
  atexit(removeScratch);
}

// Replaces the file's content with the input, mode 0600.
inline void writeScratch(const uint8_t* data, size_t size) {
  unlink(scratchFile().c_str());
  int fd = open(scratchFile().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) abort();
    data += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace cordwell::fuzz
