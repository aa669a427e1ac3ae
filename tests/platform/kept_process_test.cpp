// What a sample keeps of a process is owned once: moving it (as a retired entry is moved
// out of the kept map, or a vector of them grows) hands its descriptors over.
#include "platform/process/kept_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace cordwell::platform {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Keeps /proc/self's directory and two of its files, as a sample does.
KeptProcess keptOfSelf(std::vector<int>& fds) {
  KeptProcess kept;
  kept.process = openFreshPidFd(getpid());
  EXPECT_TRUE(kept.process);
  KeptFile* files[] = {&kept.directory, &kept.loginuid, &kept.sessionid};
  const char* paths[] = {"/proc/self", "/proc/self/stat", "/proc/self/status"};
  for (int i = 0; i < 3; ++i) {
    int fd = open(paths[i], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    *files[i] = KeptFile{fd, st.st_dev, st.st_ino};
    fds.push_back(fd);
  }
  fds.push_back(kept.process.fd);
  kept.startKnown = true;
  kept.startTicks = 42;
  return kept;
}

TEST(KeptProcessTest, AMoveHandsTheDescriptorsOverAndLeavesTheSourceEmpty) {
  std::vector<int> fds;
  std::optional<KeptProcess> source(keptOfSelf(fds));
  KeptProcess moved(std::move(*source));
  EXPECT_EQ(source->directory.fd, -1);
  EXPECT_EQ(source->loginuid.fd, -1);
  EXPECT_EQ(source->sessionid.fd, -1);
  EXPECT_FALSE(source->process);
  source.reset();  // the emptied source closes nothing
  for (int fd : fds) EXPECT_TRUE(isOpen(fd)) << fd;
  EXPECT_TRUE(moved.startKnown);
  EXPECT_EQ(moved.startTicks, 42u);

  // A vector that grows moves its elements and destroys the old ones.
  std::vector<KeptProcess> retired;
  retired.push_back(std::move(moved));
  for (int i = 0; i < 8; ++i) retired.emplace_back();
  for (int fd : fds) EXPECT_TRUE(isOpen(fd)) << fd;

  // Assigning over a holder closes what it held and takes the other's.
  std::vector<int> second;
  KeptProcess other = keptOfSelf(second);
  other = std::move(retired.front());
  for (int fd : second) EXPECT_FALSE(isOpen(fd)) << fd;
  for (int fd : fds) EXPECT_TRUE(isOpen(fd)) << fd;
  retired.clear();
  for (int fd : fds) EXPECT_TRUE(isOpen(fd)) << fd;
}

TEST(KeptProcessTest, TheLastHolderClosesEverything) {
  std::vector<int> fds;
  {
    KeptProcess kept = keptOfSelf(fds);
    KeptProcess last(std::move(kept));
  }
  for (int fd : fds) EXPECT_FALSE(isOpen(fd)) << fd;
}

}  // namespace
}  // namespace cordwell::platform
