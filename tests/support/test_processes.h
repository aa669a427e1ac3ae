#pragma once
// Real processes and real cgroups for the platform, ownership, proof and session tests and
// the benchmarks. Everything started here is killed and reaped, and every cgroup made here
// is removed, when its owner goes out of scope.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cgroup/cgroup_mount.h"
#include "support/temp_dir.h"

namespace cordwell::test {

// A child of the test process; killed and reaped on destruction unless already reaped.
struct Child {
  pid_t pid = -1;

  Child() = default;
  explicit Child(pid_t p) : pid(p) {}
  Child(Child&& other) noexcept : pid(other.pid) { other.pid = -1; }
  Child& operator=(Child&& other) noexcept {
    std::swap(pid, other.pid);
    return *this;
  }
  ~Child() { killAndReap(); }

  // Kills and reaps it; returns the wait status.
  int killAndReap() {
    int status = 0;
    if (pid > 0) {
      // Only while it is still our unreaped child: a reaped pid may name anyone by now.
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        pid = -1;
        return status;
      }
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
    }
    return status;
  }

  // The wait status of a child that has already ended, reaped; -1 while it still runs.
  int reapEnded() {
    siginfo_t info{};
    if (pid <= 0 || waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0) {
      return -1;
    }
    return reap();
  }

  // Reaps a child that has exited or been killed by someone else.
  int reap() {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return status;
  }
};

// In a forked child: moves it into the cgroup whose cgroup.procs is given (none when
// empty), or ends it with status 126.
inline void joinCgroupOrExit(const std::string& cgroupProcs) {
  if (cgroupProcs.empty()) return;
  int procs = open(cgroupProcs.c_str(), O_WRONLY | O_CLOEXEC);
  if (procs < 0 || write(procs, "0", 1) != 1) _exit(126);
  close(procs);
}

// Credentials a child takes before it execs: real, effective and saved ids.
struct Credentials {
  uid_t ruid, euid;
  gid_t rgid, egid;
};

// Runs argv[0] (absolute) in a child that, when `as` is given, first changes its
// credentials, and when `cgroupProcs` is given, first moves itself into that cgroup.
// Returns once the exec has happened (the close-on-exec pipe closed), so /proc shows
// the new image. pid -1 when the exec failed.
inline Child spawn(const std::vector<std::string>& argv, const Credentials* as = nullptr,
                   const std::string& cgroupProcs = "") {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return Child{};
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(devnull, 0);
    dup2(devnull, 1);
    joinCgroupOrExit(cgroupProcs);
    if (as != nullptr) {
      if (setresgid(as->rgid, as->egid, as->egid) != 0) _exit(126);
      if (setresuid(as->ruid, as->euid, as->euid) != 0) _exit(126);
    }
    execv(args[0], args.data());
    char failed = 1;
    if (write(ready[1], &failed, 1) != 1) _exit(127);
    _exit(127);
  }
  close(ready[1]);
  char failed = 0;
  ssize_t n;
  while ((n = read(ready[0], &failed, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  Child child(pid);
  if (n != 0) child.killAndReap();
  return child;
}

inline Child spawnSleeper(const std::string& cgroupProcs = "") {
  return spawn({"/bin/sleep", "1000"}, nullptr, cgroupProcs);
}

// A sleeper that takes over `wanted`, a pid that was free again, by setting the pid
// namespace's last pid just below it. Holds no process when other processes of the
// machine kept taking the pid first.
inline Child spawnSleeperWithPid(pid_t wanted) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << wanted - 1 << std::flush;
      if (!last) return Child{};
    }
    Child child = spawnSleeper();
    if (child.pid == wanted) return child;
  }
  return Child{};
}

// A sleeper whose executable file has been deleted since it started: there, but its
// path can no longer be proved.
inline Child spawnDeletedSleeper(const std::string& cgroupProcs = "") {
  TempDir dir;  // removed with the copy once the child runs it
  std::string program = dir / "sleep";
  writeFile(program, readFile("/bin/sleep"), 0700);
  return spawn({program, "1000"}, nullptr, cgroupProcs);
}

// A child that has exited and is left unreaped: a zombie until the Child reaps it.
inline Child spawnZombie(const std::string& cgroupProcs = "") {
  Child child = spawn({"/bin/true"}, nullptr, cgroupProcs);
  siginfo_t info{};
  // Waits for the exit without reaping it.
  while (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  return child;
}

// Waits until a child is in a job-control stop, without consuming the stop.
inline bool waitStopped(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT) < 0) {
    if (errno != EINTR) return false;
  }
  return info.si_code == CLD_STOPPED;
}

// The one-letter state of /proc/<pid>/stat, or 0 when it can't be read.
inline char stateOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  try {
    stat.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return 0;  // reaped while it was being read (ESRCH)
  }
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Gone, or a zombie that nobody has reaped yet.
inline bool exitedOrZombie(pid_t pid) {
  char state = stateOf(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// Neither stopped nor exited.
inline bool runningFreely(pid_t pid) {
  char state = stateOf(pid);
  return state != 0 && state != 'T' && state != 't' && state != 'Z' && state != 'X';
}

// A thread of the test process that waits until destruction: its id is a number that
// no process holds.
class ThreadId {
 public:
  ThreadId() {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      id_ = static_cast<pid_t>(syscall(SYS_gettid));
      changed_.notify_all();
      changed_.wait(lock, [this] { return done_; });
    });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return id_ != 0; });
  }
  ~ThreadId() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ThreadId(const ThreadId&) = delete;
  ThreadId& operator=(const ThreadId&) = delete;

  pid_t id() {
    std::lock_guard<std::mutex> lock(mutex_);
    return id_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  pid_t id_ = 0;
  bool done_ = false;
  std::thread thread_;
};

// A forked child whose main thread has exited while another thread goes on running.
inline Child spawnWithoutMainThread(const std::string& cgroupProcs = "") {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return Child{};
  pid_t pid = fork();
  if (pid == 0) {
    // The kernel moves no process whose main thread has exited: join the cgroup first.
    joinCgroupOrExit(cgroupProcs);
    pthread_t thread;
    pthread_create(&thread, nullptr, [](void*) -> void* {
      for (;;) pause();
    }, nullptr);
    close(ready[1]);
    syscall(SYS_exit, 0);  // ends this thread only, without unwinding the test's frames
  }
  close(ready[1]);
  char byte;
  while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  Child child(pid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stateOf(pid) != 'Z' && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return child;
}

inline std::string resolved(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string out = real ? real : "";
  free(real);
  return out;
}

inline uint64_t wallMicroseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Orphans of the processes a test starts are handed to the test process, which reaps
// them, so that no zombie keeps a test cgroup from being removed.
inline void becomeSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

inline void reapOrphans() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// A cgroup of its own under the cgroup2 mount; killed, emptied and removed on destruction.
struct TestCgroup {
  std::string path;

  TestCgroup() {
    auto mount = platform::cgroup2Mount();
    static int counter = 0;
    if (!mount) return;
    path = mount->path + "/cordwell.test-" + std::to_string(getpid()) + "-" +
           std::to_string(++counter);
    if (mkdir(path.c_str(), 0755) != 0) path.clear();
  }
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;
  ~TestCgroup() { remove(); }

  std::string procs() const { return path + "/cgroup.procs"; }

  std::vector<pid_t> pids() const {
    std::ifstream file(procs());
    std::vector<pid_t> out;
    for (pid_t pid; file >> pid;) out.push_back(pid);
    return out;
  }

  uint64_t id() const {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  }

  void remove() {
    if (path.empty()) return;
    {
      std::ofstream kill(path + "/cgroup.kill");
      kill << "1" << std::flush;
    }
    // Killed processes are torn down asynchronously and their zombies must be reaped
    // before the directory can go; generous for a loaded machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rmdir(path.c_str()) != 0 && errno == EBUSY &&
           std::chrono::steady_clock::now() < deadline) {
      reapOrphans();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "cgroup left behind: " << path;
    path.clear();
  }
};

}  // namespace cordwell::test
