// The launch-agent runner: starts and stops Cordwell's agents in cgroups of their own.
//   launchctl bootstrap gui/<uid> <plist path>
//   launchctl bootout gui/<uid>/<label>
// It prints nothing; the exit status tells the outcome (see requests.h).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "requests.h"

namespace {

constexpr int kUsage = 64;

// With 0 to 2 open, no descriptor the runner opens can land on a standard stream.
void keepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) < 0) _exit(kUsage);
  }
}

}  // namespace

int main(int argc, char** argv) {
  keepStandardDescriptorsOpen();
  if (argc == 4 && std::strcmp(argv[1], "bootstrap") == 0) {
    return cordwell::bootstrapJob(argv[2], argv[3]);
  }
  if (argc == 3 && std::strcmp(argv[1], "bootout") == 0) return cordwell::bootoutJob(argv[2]);
  return kUsage;
}
