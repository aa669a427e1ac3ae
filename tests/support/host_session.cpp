/*
 * Runs a child process behind two pipes, talks to it in lines, and looks for what it left on the
 * machine. The starters differ in the body they hand to one fork helper, and the record it returns
 * carries the pid, the parent's pipe ends and the bytes read past the last line. waitExit reaps
 * the child and closes both ends, after which only buffered lines can still be read. The search
 * for leftovers needs no such record: it works from a directory, a label and pids.
 */
#include "support/host_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/local_socket.h"
#include "platform/cgroup/cgroup_mount.h"
#include "support/namespace_refusal.h"

namespace cordwell::test {
namespace {

// Signal 0 tests for the process without disturbing it. An error other than ESRCH, such as EPERM
// for another user's process, still means that it exists.
bool processExists(pid_t pid) {
  if (kill(pid, 0) != 0) return errno != ESRCH;
  // A zombie has finished; only its parent's reaping is left.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself hold spaces or a ')', so the last one is the anchor. In "7
  // (a) b) Z 1" it is at index 7, and the state two places on, at index 9. A line that is missing
  // or too short counts as a live process.
  size_t close = line.rfind(')');
  return close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z';
}


// "<kind> <name>; " for each entry of `directory` whose name holds `label`.
std::string entriesNamed(const std::string& directory, const std::string& label,
                         const std::string& kind) {
  std::string found;
  if (DIR* listing = opendir(directory.c_str())) {
    while (dirent* entry = readdir(listing)) {
      if (std::string(entry->d_name).find(label) != std::string::npos) {
        found += kind + " " + entry->d_name + "; ";
      }
    }
    closedir(listing);
  }
  return found;
}

std::string domainCgroup() {
  auto mount = platform::cgroup2Mount();
  return mount ? mount->path + "/cordwell.gui-" + std::to_string(geteuid()) : "";
}

std::string whatIsLeft(const std::string& dir, const std::string& label,
                       const std::vector<pid_t>& pids) {
  std::string left;
  struct stat info;
  if (!dir.empty() && lstat(dir.c_str(), &info) == 0) left += "directory " + dir + "; ";
  // An empty label would be found in every name, so without one neither cgroups nor jobs are
  // searched.
  if (!label.empty()) {
    left += entriesNamed(domainCgroup(), label, "cgroup");
    for (const std::string& registry : runnerRegistries(geteuid())) {
      left += entriesNamed(registry, label, "launch job");
    }
  }
  for (pid_t pid : pids) {
    // kill() takes 0 and negative numbers as groups of processes, so an unset pid of -1 must be
    // passed over.
    if (pid > 0 && processExists(pid)) left += "process " + std::to_string(pid) + "; ";
  }
  return left;
}

}  // namespace

HostedSession startHosted(const std::function<int()>& body) {
  int in[2], out[2];
  HostedSession session;
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return session;
  pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 2);
    // A body that runs without exec would otherwise keep the host's ends open, and
    // never see its input end.
    for (int fd : {in[0], in[1], out[0], out[1], null}) close(fd);
    _exit(body());
  }
  // The parent must give up the child's ends: while it held the write end of the output, reading
  // could never reach end of file.
  close(in[0]);
  close(out[1]);
  session.pid = child;
  session.input = in[1];
  session.output = out[0];
  return session;
}

HostedSession startTestSession(bool refuseNamespaces, const std::string& binary) {
  std::string path = binary.empty() ? CORDWELL_BINARY : binary;
  return startHosted([refuseNamespaces, path] {
    // The filter is installed after the fork, so it binds the child and not the test program.
    // Status 126 means that it could not be installed, 127 that the exec failed.
    if (refuseNamespaces && !refuseNetworkNamespaces()) return 126;
    execl(path.c_str(), path.c_str(), "--test-session", static_cast<char*>(nullptr));
    return 127;
  });
}

HostedSession startFakeHost() {
  return startHosted([] {
    execl(CORDWELL_FIXTURE_FAKE_HOST, CORDWELL_FIXTURE_FAKE_HOST, CORDWELL_BINARY,
          static_cast<char*>(nullptr));
    return 127;
  });
}

std::optional<std::string> readLine(HostedSession& session, int timeoutMs) {
  uint64_t deadline = clockMs(true) + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    // Buffered bytes come first, so a line read earlier is returned even with a time-out of 0.
    // With "a\nb" pending, "a" is returned and "b" waits for the rest of its line.
    size_t newline = session.pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = session.pending.substr(0, newline);
      session.pending.erase(0, newline + 1);
      return line;
    }
    uint64_t now = clockMs(true);
    if (now >= deadline || session.output < 0) return std::nullopt;
    struct pollfd entry = {session.output, POLLIN, 0};
    int ready = poll(&entry, 1, static_cast<int>(deadline - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = read(session.output, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // `ended` tells this case from a time-out, which also returns nothing. An unfinished last line
    // stays in `pending`.
    if (n <= 0) {
      session.ended = true;
      return std::nullopt;
    }
    session.pending.append(buffer, static_cast<size_t>(n));
  }
}

void closeInput(HostedSession& session) {
  if (session.input >= 0) close(session.input);
  session.input = -1;
}

bool writeRequest(HostedSession& session, const std::string& line) {
  std::string bytes = line + "\n";
  return writeAll(session.input, bytes.data(), bytes.size());
}

int waitExit(HostedSession& session, int timeoutMs) {
  if (session.pid <= 0) return -1;
  uint64_t deadline = clockMs(true) + static_cast<uint64_t>(timeoutMs);
  int status = 0;
  pid_t done;
  // The child's input is still open here and its output goes unread: a child that waits for end of
  // input needs closeInput() first.
  while ((done = waitpid(session.pid, &status, WNOHANG)) == 0 && clockMs(true) < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(session.pid, SIGKILL);
    waitpid(session.pid, &status, 0);
    status = -1;
  }
  session.pid = -1;
  closeInput(session);
  if (session.output >= 0) close(session.output);
  session.output = -1;
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string leftovers(const std::string& dir, const std::string& label,
                      const std::vector<pid_t>& pids, int timeoutMs) {
  uint64_t deadline = clockMs(true) + static_cast<uint64_t>(timeoutMs);
  std::string left;
  while (!(left = whatIsLeft(dir, label, pids)).empty() && clockMs(true) < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return left;
}

std::vector<std::string> runnerRegistries(uid_t uid) {
  return {"/run/user/" + std::to_string(uid) + "/cordwell", "/run/cordwell/" + std::to_string(uid)};
}

bool sessionOfAgent(pid_t agent, std::string& dir, std::string& label) {
  std::ifstream cmdline("/proc/" + std::to_string(agent) + "/cmdline");
  std::string argument;
  std::vector<std::string> arguments;
  while (std::getline(cmdline, argument, '\0')) arguments.push_back(argument);
  if (arguments.size() != 3) return false;
  dir = arguments[2];
  std::ifstream config(dir + "/config.json");
  std::stringstream text;
  text << config.rdbuf();
  // Parsing without exceptions turns missing or broken text into a discarded value, which fails
  // the object test. `dir` is already set by then.
  nlohmann::json parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (!parsed.is_object() || !parsed["label"].is_string()) return false;
  label = parsed["label"].get<std::string>();
  return true;
}

}  // namespace cordwell::test
