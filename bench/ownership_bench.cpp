// What one ownership sample costs: the members of a 20-process coalition, with and
// without 1000 other processes on the machine, and one process identity.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "ownership/coalition.h"
#include "ownership/identity.h"
#include "platform/cgroup/cgroup_mount.h"
#include "support/test_processes.h"

namespace cordwell {
namespace {

// A forked copy of this program that waits to be killed, in `cgroupProcs` when given;
// it dies with the benchmark even if the benchmark itself is killed.
test::Child spawnWaiter(const std::string& cgroupProcs = "") {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return test::Child{};
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    test::joinCgroupOrExit(cgroupProcs);
    close(ready[1]);
    for (;;) pause();
  }
  close(ready[1]);
  char byte;
  while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  return test::Child(pid);
}

void membersOfTwenty(benchmark::State& state) {
  auto mount = platform::cgroup2Mount();
  test::TestCgroup cgroup;
  if (!mount || cgroup.path.empty()) {
    state.SkipWithError("no writable cgroup2 hierarchy");
    return;
  }
  std::vector<test::Child> inside;
  for (int i = 0; i < 20; ++i) inside.push_back(spawnWaiter(cgroup.procs()));
  std::vector<test::Child> outside;
  for (int64_t i = 0; i < state.range(0); ++i) outside.push_back(spawnWaiter());

  Coalition coalition{cgroup.id(), mount->device, {}};
  std::vector<Identity> list;
  for (auto _ : state) {
    bool complete = members(coalition, 0, list);
    benchmark::DoNotOptimize(complete);
  }
  if (list.size() != 20) state.SkipWithError("the coalition did not list its 20 members");
  state.counters["members"] = static_cast<double>(list.size());
  state.counters["otherProcesses"] = static_cast<double>(state.range(0));
  outside.clear();
  inside.clear();
}
BENCHMARK(membersOfTwenty)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

void identityOfOne(benchmark::State& state) {
  test::Child child = spawnWaiter();
  Identity identity;
  for (auto _ : state) {
    int result = identityFor(child.pid, identity);
    benchmark::DoNotOptimize(result);
  }
  if (identityFor(child.pid, identity) != live) state.SkipWithError("identity not proved");
}
BENCHMARK(identityOfOne)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cordwell
