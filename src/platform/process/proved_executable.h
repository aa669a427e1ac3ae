#pragma once
// The executable files that processes were proved to run, by device and inode, so that a
// process still runs the same proved file after an upgrade has unlinked it or renamed
// another file over it. The kernel's link then reads "<path> (deleted)", while a stat
// through the process's own exe link still reaches the very file it runs.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace cordwell::platform {

// The file an exe link leads to.
struct ExecutableFile {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const ExecutableFile&) const = default;
};

// The file that the exe link of the process whose /proc directory is `procDirectory`
// leads to (stat through the link). False with errno set.
bool executableFileAt(int procDirectory, ExecutableFile& out);

// The path to report for a process whose exe link read `link` while it led to `file`:
// - a plain path is accepted unless another file was proved at that path before (a file
//   swapped in at the proved path is not the proved executable); it is remembered;
// - "<path> (deleted)" is accepted as <path> only when exactly that file was proved at
//   that path before: an upgrade's unlink or rename, never a memfd or a copy that was
//   deleted before it was seen.
// False with errno ENOENT otherwise. `procDirectory` is where a remembered file is opened
// from, so that the file stays pinned (its inode cannot name another file while kept);
// `pinned`, when given, tells whether it is.
bool provedExecutablePath(int procDirectory, const std::string& link, const ExecutableFile& file,
                          std::string& out, bool* pinned = nullptr);

}  // namespace cordwell::platform
