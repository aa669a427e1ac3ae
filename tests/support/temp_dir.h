#pragma once
// A private scratch directory under /tmp for one test, removed with all its contents.
#include <string>

namespace cordwell::test {

class TempDir {
 public:
  TempDir();  // mode 0700, owned by the caller; `path()` is canonical
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `content` to a new file at `path` with `mode` (exactly, whatever the umask).
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0600);
// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

// How many descriptors this process has open (entries of /proc/self/fd).
int openDescriptorCount();

}  // namespace cordwell::test
