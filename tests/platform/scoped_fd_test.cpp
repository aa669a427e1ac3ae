// The owning descriptor on real descriptors: each is closed exactly once, by its last
// holder. A holder that closed a number it no longer owns would close whatever file the
// number names by then, so each test puts another file on the number before the holder
// that must not close it goes.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "platform/io/scoped_fd.h"

namespace cordwell::platform {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int openNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Puts /dev/null on `fd`, which must be free now, as a later open could take it (the
// open itself takes it when it is the lowest free number).
void reuseNumber(int fd) {
  int other = openNull();
  ASSERT_GE(other, 0);
  if (other == fd) return;
  EXPECT_EQ(dup3(other, fd, O_CLOEXEC), fd);
  close(other);
}

TEST(ScopedFd, TheDestructorClosesAndAMovedFromHolderClosesNothing) {
  const int fd = openNull();
  ASSERT_GE(fd, 0);
  std::optional<ScopedFd> source(std::in_place, fd);
  std::optional<ScopedFd> target(std::in_place, std::move(*source));
  EXPECT_EQ(source->get(), -1);
  EXPECT_FALSE(*source);
  EXPECT_EQ(target->get(), fd);
  target.reset();  // the last holder goes
  EXPECT_FALSE(isOpen(fd));
  ASSERT_NO_FATAL_FAILURE(reuseNumber(fd));
  source.reset();  // moved from: the number is another file's now
  EXPECT_TRUE(isOpen(fd));
  close(fd);
}

TEST(ScopedFd, MoveAssignmentClosesWhatTheTargetHeldAndTakesTheSource) {
  const int first = openNull();
  const int second = openNull();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  std::optional<ScopedFd> target(std::in_place, first);
  std::optional<ScopedFd> source(std::in_place, second);
  *target = std::move(*source);
  EXPECT_FALSE(isOpen(first));
  EXPECT_EQ(target->get(), second);
  EXPECT_EQ(source->get(), -1);
  ASSERT_NO_FATAL_FAILURE(reuseNumber(first));
  source.reset();
  EXPECT_TRUE(isOpen(second));
  target.reset();
  EXPECT_FALSE(isOpen(second));
  EXPECT_TRUE(isOpen(first)) << "closed a number it had given up";
  close(first);
}

TEST(ScopedFd, ReleaseHandsOverAndResetClosesOnceKeepingErrno) {
  const int fd = openNull();
  ASSERT_GE(fd, 0);
  {
    ScopedFd held(fd);
    EXPECT_EQ(held.release(), fd);
    EXPECT_FALSE(held);
  }
  EXPECT_TRUE(isOpen(fd)) << "released, yet closed";

  ScopedFd held(fd);
  held.reset(fd);  // the same number: kept, not closed
  EXPECT_TRUE(isOpen(fd));
  errno = ENOSPC;
  held.reset();
  EXPECT_EQ(errno, ENOSPC) << "closing changed errno";
  EXPECT_FALSE(isOpen(fd));
  ASSERT_NO_FATAL_FAILURE(reuseNumber(fd));
  held.reset();  // holds nothing: closes nothing
  EXPECT_TRUE(isOpen(fd));
  close(fd);
}

TEST(ScopedFd, PipesAreCloseOnExecAndCloseWithTheirHolders) {
  ScopedFd readEnd, writeEnd;
  ASSERT_TRUE(makePipe(readEnd, writeEnd, O_NONBLOCK));
  for (int fd : {readEnd.get(), writeEnd.get()}) {
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  }
  char byte = 0;
  EXPECT_EQ(read(readEnd.get(), &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN) << "the writer is still open";
  writeEnd.reset();
  EXPECT_EQ(read(readEnd.get(), &byte, 1), 0) << "the writer's close is the end of the pipe";
}

}  // namespace
}  // namespace cordwell::platform
