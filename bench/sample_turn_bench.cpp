// What the root agent's ownership sample costs per turn as the browser grows: a process
// that turns every 20 ms and samples a coalition of N waiting members, as the run loop
// does, beside the floor measured in the same run: a process that turns as often, reads
// the coalition's member list through a descriptor kept open and waits on the members'
// pidfds, which is the least any supervision of N processes can do. CPU of both over the
// same window; system calls per turn (all, and opens) counted by perf where it runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ownership/coalition.h"
#include "platform/cgroup/cgroup_mount.h"
#include "process_usage.h"
#include "support/test_processes.h"

namespace cordwell {
namespace {

constexpr int kWindowMs = 4000;

// The user that the browser and the session run as, as on a desktop: not root, whose
// processes may change their audit files only in the one way left to them.
constexpr uid_t kUser = 1;

void becomeTheUser() {
  if (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 ||
      setresuid(kUser, kUser, kUser) != 0) {
    _exit(1);
  }
  // What the change of user reset: a process started as the user has both.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  prctl(PR_SET_DUMPABLE, 1);
}

// A waiting child in `cgroupProcs`, that dies with the benchmark.
test::Child member(const std::string& cgroupProcs) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    test::joinCgroupOrExit(cgroupProcs);
    becomeTheUser();
    for (;;) pause();
  }
  return test::Child(pid);
}

// A child that counts its turns in `turns` and runs `turn` before each 20 ms wait.
template <typename Turn>
test::Child turner(std::atomic<uint64_t>* turns, Turn turn) {
  pid_t pid = fork();
  if (pid == 0) {
    becomeTheUser();
    for (;;) {
      turn();
      turns->fetch_add(1, std::memory_order_relaxed);
      poll(nullptr, 0, bench::kAgentTurnMs);
    }
  }
  return test::Child(pid);
}

// The system calls, and of them the opens, that `pid` makes while `window` runs, by
// perf; false where perf cannot count them.
bool countCalls(pid_t pid, int windowMs, double& calls, double& opens) {
  std::string command = "perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_openat -p " +
                        std::to_string(pid) + " -- sleep " + std::to_string(windowMs / 1000.0) +
                        " 2>&1";
  FILE* output = popen(command.c_str(), "r");
  if (output == nullptr) return false;
  char line[512];
  int found = 0;
  while (fgets(line, sizeof line, output) != nullptr) {
    std::string text(line);
    double count = std::atof(text.c_str());
    if (text.find("raw_syscalls:sys_enter") != std::string::npos) calls = count, ++found;
    if (text.find("syscalls:sys_enter_openat") != std::string::npos) opens = count, ++found;
  }
  return pclose(output) == 0 && found == 2;
}

struct Shared {
  std::atomic<uint64_t> ours;
  std::atomic<uint64_t> floor;
};

void BM_SampleTurn(benchmark::State& state) {
  auto mount = platform::cgroup2Mount();
  test::TestCgroup cgroup;
  if (!mount || cgroup.path.empty()) return state.SkipWithError("no writable cgroup2 hierarchy");
  const size_t count = static_cast<size_t>(state.range(0));
  std::vector<test::Child> children;
  for (size_t i = 0; i < count; ++i) children.push_back(member(cgroup.procs()));
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return state.SkipWithError("no shared memory");
  Shared* shared = new (memory) Shared{};
  const Coalition coalition{cgroup.id(), mount->device, {}};
  std::vector<pid_t> memberPids;
  for (const test::Child& child : children) memberPids.push_back(child.pid);

  for (auto _ : state) {
    test::Child ours = turner(&shared->ours, [&coalition] {
      std::vector<Identity> list;
      if (!members(coalition, 0, list) || list.empty()) _exit(1);
    });
    test::Child floor = turner(&shared->floor, [&, kept = std::vector<int>(), procs = -1]() mutable {
      if (procs < 0) {
        procs = open((cgroup.path + "/cgroup.procs").c_str(), O_RDONLY | O_CLOEXEC);
        for (pid_t pid : memberPids) kept.push_back(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
      }
      char buffer[65536];
      if (pread(procs, buffer, sizeof buffer, 0) <= 0) _exit(1);
      std::vector<struct pollfd> waits;
      for (int fd : kept) waits.push_back({fd, POLLIN, 0});
      if (poll(waits.data(), waits.size(), 0) != 0) _exit(1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the first proofs
    auto start = std::chrono::steady_clock::now();
    uint64_t oursTurns = shared->ours.load(), floorTurns = shared->floor.load();
    auto oursBefore = bench::cpuNanoseconds(ours.pid), floorBefore = bench::cpuNanoseconds(floor.pid);
    double calls = 0, opens = 0, floorCalls = 0, floorOpens = 0;
    std::thread floorCounter([&] { countCalls(floor.pid, kWindowMs, floorCalls, floorOpens); });
    bool counted = countCalls(ours.pid, kWindowMs, calls, opens);
    floorCounter.join();
    if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
    auto oursAfter = bench::cpuNanoseconds(ours.pid), floorAfter = bench::cpuNanoseconds(floor.pid);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    oursTurns = shared->ours.load() - oursTurns;
    floorTurns = shared->floor.load() - floorTurns;
    if (!oursBefore || !oursAfter || !floorBefore || !floorAfter || oursTurns == 0 || floorTurns == 0) {
      state.SkipWithError("a sampler ended");
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["cpu_percent"] = 1e-7 * static_cast<double>(*oursAfter - *oursBefore) / seconds;
    state.counters["floor_cpu_percent"] = 1e-7 * static_cast<double>(*floorAfter - *floorBefore) / seconds;
    state.counters["members"] = static_cast<double>(count);
    if (counted) {
      // The turn's own wait is one of them, in both.
      state.counters["calls_per_turn"] = calls / static_cast<double>(oursTurns);
      state.counters["opens_per_turn"] = opens / static_cast<double>(oursTurns);
      state.counters["floor_calls_per_turn"] = floorCalls / static_cast<double>(floorTurns);
      state.counters["calls_goal"] = 10.0 + static_cast<double>(count);
    }
  }
  children.clear();
  munmap(memory, sizeof(Shared));
}
BENCHMARK(BM_SampleTurn)->ArgNames({"members"})->Arg(13)->Arg(72)->Arg(200)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace cordwell
