/*
 * Finds and enters the namespaces of a running browser by reading /proc. Namespaces are compared
 * by the text of their /proc links, and an unreadable link gives an empty text. One half finds a
 * network namespace descriptor held by an agent and connects through it; the other maps pids
 * written inside the browser's pid namespace to those seen here, by scanning the processes that
 * share that namespace.
 */
#include "support/browser_namespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/loopback_listener.h"

namespace cordwell::test {
namespace {

std::string linkOf(const std::string& path) {
  char target[256];
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

std::string pidNamespaceOf(pid_t pid) { return linkOf("/proc/" + std::to_string(pid) + "/ns/pid"); }

// The last field of the "NSpid:" line: the pid in the process's own pid namespace.
pid_t innermostPid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    // The 6 skipped characters are "NSpid:" itself. With the fields 4100 and 7 the loop ends on 7,
    // while a process without a nested namespace has one field, its ordinary pid.
    std::istringstream fields(line.substr(6));
    pid_t last = -1;
    for (pid_t value; fields >> value;) last = value;
    return last;
  }
  return -1;
}

}  // namespace

int browserNetworkOf(pid_t agent) {
  std::string fds = "/proc/" + std::to_string(agent) + "/fd";
  std::string own = linkOf("/proc/self/ns/net");
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string path = fds + "/" + entry->d_name;
    std::string target = linkOf(path);
    if (target.rfind("net:[", 0) != 0 || target == own) continue;
    // Opening the /proc link yields a descriptor of our own, which holds the namespace even if the
    // agent closes its copy. The caller must close it.
    found = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    break;
  }
  closedir(dir);
  return found;
}

int connectLoopbackIn(int netFd, int port) {
  if (netFd < 0) return connectLoopback(port);
  int fd = -1;
  // A thread of its own changes namespace, so this process's others stay where they are.
  std::thread([&] {
    // A socket stays in the namespace where it was created, so the descriptor remains usable after
    // the thread ends. If setns fails, fd is still -1.
    if (setns(netFd, CLONE_NEWNET) == 0) fd = connectLoopback(port);
  }).join();
  return fd;
}

pid_t outerPid(pid_t browser, pid_t inner) {
  std::string browserNamespace = pidNamespaceOf(browser);
  if (browserNamespace.empty()) return -1;
  if (browserNamespace == pidNamespaceOf(getpid())) return inner;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = atoi(entry->d_name);
    // atoi turns names such as "self" into 0, which skips the entries that are not processes.
    if (pid <= 0 || pidNamespaceOf(pid) != browserNamespace) continue;
    if (innermostPid(pid) == inner) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

void translateRecordPids(BrowserRecord& record, pid_t browser) {
  for (int& pid : record.daemons) pid = outerPid(browser, pid);
  for (int& pid : record.renderers) pid = outerPid(browser, pid);
  // 0 means that there was no download and must stay 0; a lookup would turn it into -1.
  if (record.download > 0) record.download = outerPid(browser, record.download);
  for (BrowserRecord::Escapee& escapee : record.escapees) escapee.pid = outerPid(browser, escapee.pid);
}

bool inOwnPidNamespace(pid_t pid) {
  std::string space = pidNamespaceOf(pid);
  return !space.empty() && space != pidNamespaceOf(getpid());
}

}  // namespace cordwell::test
