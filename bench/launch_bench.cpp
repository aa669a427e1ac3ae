// What starting the browser suspended costs over an ordinary start: the traced child's
// exec stop, the detach into a job-control stop, and the resume, against posix_spawn
// of the same program; and what the browser's namespaces add to it. Each iteration
// starts the fake browser and kills and reaps it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/sandbox/browser_sandbox.h"
#include "platform/sandbox/spawn_suspended.h"

extern char** environ;

namespace {

const std::vector<std::string> kArgv{CORDWELL_FIXTURE_FAKE_BROWSER};

void killAndReap(int pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Argument: 1 in the browser's namespaces (made once, as "init" makes them) with only its
// directories hidden, 2 in them with a filesystem view of its own as a launch builds it,
// 0 without namespaces.
void BM_SpawnSuspendedAndResume(benchmark::State& state) {
  cordwell::platform::BrowserSandbox sandbox;
  cordwell::platform::SpawnConfinement confinement;
  cordwell::platform::BrowserView view;
  if (state.range(0) >= 1) {
    sandbox = cordwell::platform::sandboxPlan({}, {});
    int socketFd = cordwell::platform::makeBrowserNamespaces(sandbox);
    if (socketFd < 0) return state.SkipWithError("the kernel refused the namespaces");
    close(socketFd);
    if (state.range(0) == 2 && !sandbox.viewed) return state.SkipWithError("no view");
    sandbox.viewed = state.range(0) == 2;
    cordwell::platform::ViewRequest request = cordwell::platform::baseViewRequest(sandbox);
    request.executables = kArgv;
    view = cordwell::platform::viewPlan(request);
    confinement.view = &view;
  }
  for (auto _ : state) {
    int pid = cordwell::platform::spawnSuspended(kArgv[0], kArgv, {},
                                                 sandbox.made() ? &sandbox : nullptr, confinement);
    if (pid < 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    kill(pid, SIGCONT);
    state.PauseTiming();
    killAndReap(pid);
    state.ResumeTiming();
  }
  cordwell::platform::releaseBrowserNamespaces(sandbox);
}
BENCHMARK(BM_SpawnSuspendedAndResume)->ArgNames({"namespaces"})->Arg(0)->Arg(1)->Arg(2)
    ->Unit(benchmark::kMicrosecond);

void BM_PosixSpawn(benchmark::State& state) {
  char* argv[] = {const_cast<char*>(kArgv[0].c_str()), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    state.PauseTiming();
    killAndReap(pid);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PosixSpawn)->Unit(benchmark::kMicrosecond);

}  // namespace
