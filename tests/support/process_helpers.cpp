/*
 * Runs programs to completion with captured output, and reads or probes process and cgroup state
 * through the kernel's file interfaces. A run forks, feeds the input, drains both output pipes
 * until they close and only then reaps the child, so a descendant that keeps an output open
 * prolongs it.
 */
#include "support/process_helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/local_socket.h"
#include "platform/cgroup/cgroup_mount.h"
#include "support/temp_dir.h"

namespace cordwell::test {
namespace {

// Field `index` (1-based, as in proc(5)) of /proc/<pid>/stat; -1 when gone.
long statField(int pid, int index) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in field 2 may itself hold spaces and parentheses, so counting starts after
  // the last ')'. For "12 (a) b) S 1 12", `rest` begins at "S", which is field 3, and index 4
  // yields 1.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= index; ++i) rest >> field;
  return std::stol(field);
}

}  // namespace

int parentOf(int pid) { return static_cast<int>(statField(pid, 4)); }
int sessionOf(int pid) { return static_cast<int>(statField(pid, 6)); }

bool writeCgroupFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A control file takes one write as one command, so a short write counts as failure.
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

RunResult runProgram(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return {};
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // dup2 leaves close-on-exec off on the copies, so the program gets these three while the
    // original pipe ends vanish at exec.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its copies of the child's ends, or the reads below would never see end of
  // file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  writeAll(in[1], input.data(), input.size());
  close(in[1]);
  RunResult result;
  // Both outputs are polled together, so a child that fills one pipe is not stuck while the parent
  // waits on the other.
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, which takes the finished stream out of the set.
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
    }
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

RunResult runCordwell(const std::vector<std::string>& arguments, const std::string& input) {
  std::vector<std::string> argv{CORDWELL_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProgram(argv, input);
}

bool cgroupsWritable() {
  auto mount = platform::cgroup2Mount();
  if (!mount) return false;
  // Making a directory is the real test of access, and the pid keeps test processes running at
  // once from colliding.
  std::string probe = mount->path + "/cordwell.test-probe-" + std::to_string(getpid());
  if (mkdir(probe.c_str(), 0755) != 0) return false;
  rmdir(probe.c_str());
  return true;
}

}  // namespace cordwell::test
