/*
 * Wraps one epoll instance: descriptors are registered with a caller's token, and a wait turns the
 * kernel's events back into tokens and flags. A set must be opened before it is watched or waited
 * on. Its descriptor moves with the owner.
 */
#include "platform/io/readiness_set.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <utility>

namespace cordwell::platform {
namespace {

constexpr int kBatch = 64;

bool control(ReadinessSet& set, int operation, int fd, uint64_t token, bool readable,
             bool writable) {
  struct epoll_event event {};
  event.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
  event.data.u64 = token;
  return epoll_ctl(set.fd, operation, fd, &event) == 0;
}

}  // namespace

// The -1 left behind keeps the moved-from set's destructor from closing the descriptor.
ReadinessSet::ReadinessSet(ReadinessSet&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

ReadinessSet& ReadinessSet::operator=(ReadinessSet&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

ReadinessSet::~ReadinessSet() {
  if (fd >= 0) close(fd);
}

bool openReadinessSet(ReadinessSet& set) {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return false;
  // Assigning an empty set closes a descriptor already held; a failure above leaves the old set as
  // it was.
  set = ReadinessSet();
  set.fd = fd;
  return true;
}

bool watch(ReadinessSet& set, int fd, uint64_t token, bool readable, bool writable) {
  return control(set, EPOLL_CTL_ADD, fd, token, readable, writable);
}

bool rewatch(ReadinessSet& set, int fd, uint64_t token, bool readable, bool writable) {
  return control(set, EPOLL_CTL_MOD, fd, token, readable, writable);
}

void unwatch(ReadinessSet& set, int fd) { epoll_ctl(set.fd, EPOLL_CTL_DEL, fd, nullptr); }

int waitReady(ReadinessSet& set, Readiness* ready, int capacity, int timeoutMs) {
  struct epoll_event events[kBatch];
  // With capacity 100 and 80 ready, 64 are filled and a later wait reports the rest. A capacity of
  // 0 fails with EINVAL.
  int count = epoll_wait(set.fd, events, capacity < kBatch ? capacity : kBatch, timeoutMs);
  if (count < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < count; ++i) {
    ready[i].token = events[i].data.u64;
    ready[i].readable = (events[i].events & EPOLLIN) != 0;
    ready[i].writable = (events[i].events & EPOLLOUT) != 0;
    ready[i].broken = (events[i].events & (EPOLLERR | EPOLLHUP)) != 0;
  }
  return count;
}

}  // namespace cordwell::platform
