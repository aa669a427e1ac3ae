/*
 * Gives tests scratch directories, small file access and a descriptor count. Failures while
 * creating or writing are reported to the running test, not to the caller, which carries on.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/local_socket.h"

namespace cordwell::test {

TempDir::TempDir() {
  char pattern[] = "/tmp/cordwell-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp";
    return;
  }
  char* resolved = realpath(pattern, nullptr);
  path_ = resolved ? resolved : pattern;
  free(resolved);
}

TempDir::~TempDir() {
  // The path is empty when creation failed, and then there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  EXPECT_TRUE(writeAll(fd, content.data(), content.size()));
  // The mode given to open is cut by the umask, while fchmod sets it exactly. Doing it last also
  // lets a read-only mode be used.
  EXPECT_EQ(fchmod(fd, mode), 0);
  close(fd);
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

int openDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and "..". With 0, 1 and 2 open, the stream adds a fourth entry and the result is
    // 3.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}

}  // namespace cordwell::test
