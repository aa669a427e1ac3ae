#pragma once
// A descriptor that closes itself: whoever holds the ScopedFd owns the descriptor, and a
// function that takes or returns one by value hands the ownership over.
namespace cordwell::platform {

// Owns one descriptor, or none (-1). Move-only: a move hands the descriptor over and
// leaves the source owning nothing, so it is closed exactly once, by its last holder.
// Closing never changes errno, so a function may set errno and return while its
// descriptors close behind it.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it: the caller owns it now.
  [[nodiscard]] int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (unless it is `fd` itself) and owns `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// pipe2 with O_CLOEXEC and `flags` (O_NONBLOCK for both ends); false with errno set, the
// two left owning nothing.
bool makePipe(ScopedFd& readEnd, ScopedFd& writeEnd, int flags = 0);

}  // namespace cordwell::platform
