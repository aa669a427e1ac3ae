#include "platform/coalition/cgroup_subtree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace cordwell::platform {
namespace {

// The whole file from its start.
bool readFromStart(int fd, std::string& out) {
  out.clear();
  char buffer[4096];
  for (off_t offset = 0;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
}

// The pids of a cgroup.procs text, appended.
void parsePids(const std::string& text, std::vector<int>& out) {
  const char* cursor = text.c_str();
  while (*cursor != '\0') {
    char* end = nullptr;
    long pid = std::strtol(cursor, &end, 10);
    if (end == cursor) break;
    if (pid > 0) out.push_back(static_cast<int>(pid));
    cursor = end;
  }
}

// A removed cgroup answers ENOENT or ENODEV: it holds nobody any more.
bool removedMeanwhile(int error) { return error == ENOENT || error == ENODEV; }

// Appends the members of the cgroup below `parent` named `name`, pushes it, open, on
// `pending` and its id on `ids`. False only for a failure other than its removal.
bool visitChild(int parent, const char* name, std::vector<WalkedCgroup>& pending,
                std::vector<int>& pids, std::vector<uint64_t>& ids) {
  ScopedFd directory(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return removedMeanwhile(errno);
  struct stat st {};
  ScopedFd procs(fstat(directory.get(), &st) == 0
                     ? openat(directory.get(), "cgroup.procs", O_RDONLY | O_CLOEXEC)
                     : -1);
  std::string text;
  if (!procs || !readFromStart(procs.get(), text)) return removedMeanwhile(errno);
  parsePids(text, pids);
  ids.push_back(static_cast<uint64_t>(st.st_ino));
  pending.push_back(WalkedCgroup{std::move(directory), std::move(procs), static_cast<uint64_t>(st.st_ino),
                                 static_cast<uint64_t>(st.st_nlink)});
  return true;
}

}  // namespace

bool childCgroups(int fd, std::vector<std::string>& out) {
  out.clear();
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  alignas(8) char buffer[8192];
  for (;;) {
    ssize_t n = getdents64(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      auto* entry = reinterpret_cast<struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (entry->d_type != DT_DIR || std::strcmp(entry->d_name, ".") == 0 ||
          std::strcmp(entry->d_name, "..") == 0) {
        continue;
      }
      out.emplace_back(entry->d_name);
    }
  }
}

bool readCgroupMembers(int fd, std::vector<int>& out) {
  std::string text;
  if (!readFromStart(fd, text)) return false;
  parsePids(text, out);
  return true;
}

int walkBelow(int fd, std::vector<int>& pids, std::vector<uint64_t>& ids,
              std::vector<WalkedCgroup>* kept) {
  // A cgroup directory's link count is 2 plus the number of cgroups right below it: the
  // usual case, no cgroup below the session's, costs one fstat.
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno;
  if (st.st_nlink == 2) return 0;
  std::vector<std::string> names;
  if (!childCgroups(fd, names)) return errno;
  std::vector<WalkedCgroup> pending;
  int error = 0;
  auto visitAll = [&](int parent) {
    for (const std::string& name : names) {
      if (error == 0 && !visitChild(parent, name.c_str(), pending, pids, ids)) error = errno;
    }
  };
  visitAll(fd);
  while (!pending.empty()) {
    WalkedCgroup cgroup = std::move(pending.back());
    pending.pop_back();
    if (error == 0) {
      if (childCgroups(cgroup.directory.get(), names)) {
        visitAll(cgroup.directory.get());
      } else if (!removedMeanwhile(errno)) {
        error = errno;
      }
    }
    if (kept != nullptr && error == 0) kept->push_back(std::move(cgroup));  // else closed here
  }
  return error;
}

}  // namespace cordwell::platform
