#include "job_start.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include "job_environment.h"
#include "platform/cgroup/cgroup_kill.h"
#include "platform/cgroup/cgroup_members.h"
#include "platform/cgroup/fork_into_cgroup.h"

namespace cordwell {
namespace {

// Everything the children need, made before the first fork: after it they only make
// async-signal-safe calls.
struct LaunchPlan {
  std::vector<char*> argv;
  std::vector<std::string> environmentEntries;
  std::vector<char*> environment;  // points into environmentEntries
  const char* standardOutPath = nullptr;
  const char* standardErrorPath = nullptr;
  platform::CgroupEntry job;     // where the job process starts
  platform::CgroupEntry reaper;  // where the reaper starts
  int jobEvents = -1;  // the job cgroup's cgroup.events, for the reaper
  int report = -1;  // write end of the close-on-exec error pipe
};

// What the reaper writes on the report pipe once it has forked the job process; any
// other word there is the errno of a step that failed.
constexpr int kJobForked = -1;

void sendReport(int report, int word) {
  ssize_t ignored;
  do {
    ignored = write(report, &word, sizeof word);
  } while (ignored < 0 && errno == EINTR);
}

[[noreturn]] void failStep(int report, int error) {
  sendReport(report, error);
  _exit(127);
}

int redirect(const char* path, int flags, int target) {
  int fd = open(path, flags | O_NOCTTY, 0644);
  if (fd < 0) return errno;
  if (fd != target) {
    int result = dup2(fd, target) < 0 ? errno : 0;
    close(fd);
    return result;
  }
  return 0;
}

void closeFrom3Except(int keep) {
  if (keep > 3) close_range(3, static_cast<unsigned>(keep) - 1, 0);
  close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

[[noreturn]] void runJob(const LaunchPlan& plan) {
  // Nothing to join when the job was born in its cgroup.
  int error = plan.job.procsFd < 0 ? 0 : platform::joinCgroup(plan.job.procsFd);
  if (error != 0) failStep(plan.report, error);
  setsid();
  // A job starts clean: default handling of every signal, none blocked.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int append = O_WRONLY | O_CREAT | O_APPEND;
  if ((error = redirect("/dev/null", O_RDONLY, 0)) != 0 ||
      (error = redirect(plan.standardOutPath, append, 1)) != 0 ||
      (error = redirect(plan.standardErrorPath, append, 2)) != 0) {
    failStep(plan.report, error);
  }
  closeFrom3Except(plan.report);
  execve(plan.argv[0], plan.argv.data(), plan.environment.data());
  failStep(plan.report, errno);
}

// Reaps every process of the job's tree as it exits, until the job's cgroup holds no
// live process. What is still a child then stepped out of the job on purpose (a
// session's clean-up does, to outlive the agent it boots out): it is not the job's, and
// the reaper leaves it to the system instead of keeping a bootout waiting for it.
[[noreturn]] void reapUntilJobEnds(int jobEvents) {
  sigset_t childSignal;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  sigprocmask(SIG_BLOCK, &childSignal, nullptr);
  int children = signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK);
  // The job's last processes leave its cgroup a moment before they turn into zombies:
  // once it is empty, the reaper stays until it has been idle this long.
  constexpr int kSettleMs = 50;
  bool jobStarted = false;  // the job process joins its cgroup just after the fork
  bool jobEnded = false;
  for (;;) {
    bool reaped = false;
    for (;;) {
      pid_t pid = waitpid(-1, nullptr, WNOHANG);
      if (pid > 0) {
        reaped = true;
        continue;
      }
      if (pid < 0 && errno == ECHILD) _exit(0);
      break;
    }
    if (!jobEnded && jobEvents >= 0) {
      bool populated = platform::cgroupEventsPopulated(jobEvents) == 1;
      jobEnded = jobStarted && !populated;
      jobStarted = jobStarted || populated;
    }
    struct pollfd wake[2] = {{children, POLLIN, 0}, {jobEvents, POLLPRI, 0}};
    int ready = poll(wake, jobEnded ? 1 : 2, jobEnded ? kSettleMs : 1000);
    if (jobEnded && ready == 0 && !reaped) _exit(0);
    struct signalfd_siginfo info;
    while (children >= 0 && read(children, &info, sizeof info) > 0) {
    }
  }
}

[[noreturn]] void runReaper(LaunchPlan& plan) {
  setsid();
  int error = plan.reaper.procsFd < 0 ? 0 : platform::joinCgroup(plan.reaper.procsFd);
  if (error != 0) failStep(plan.report, error);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) failStep(plan.report, errno);
  // Start in "/", keeping no directory of the caller's busy.
  if (chdir("/") != 0) failStep(plan.report, errno);
  pid_t job = platform::forkToward(plan.job);
  if (job < 0) failStep(plan.report, errno);
  if (job == 0) runJob(plan);
  sendReport(plan.report, kJobForked);
  // Hold nothing of the caller's open (its pipes would never see their end).
  int jobEvents = fcntl(plan.jobEvents, F_DUPFD_CLOEXEC, 3);
  redirect("/dev/null", O_RDWR, 0);
  dup2(0, 1);
  dup2(0, 2);
  if (jobEvents < 0) {
    close_range(3, ~0U, 0);  // without the notice it serves until its last child is gone
  } else {
    if (jobEvents > 3) close_range(3, static_cast<unsigned>(jobEvents) - 1, 0);
    close_range(static_cast<unsigned>(jobEvents) + 1, ~0U, 0);
  }
  reapUntilJobEnds(jobEvents);
}

// Reads the report pipe until every writer is gone or a step's errno came: 0 once the
// reaper forked the job and the job's exec succeeded (its copy closed without a word).
// A reaper that ended before it could fork the job says nothing at all: the job never
// started, which is a failure (ECHILD), not a success.
int readReport(int fd) {
  bool forked = false;
  for (;;) {
    int word = 0;
    size_t got = 0;
    while (got < sizeof word) {
      ssize_t n = read(fd, reinterpret_cast<char*>(&word) + got, sizeof word - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == 0) return forked ? 0 : ECHILD;
    if (got != sizeof word) return EIO;
    if (word == kJobForked) {
      forked = true;
      continue;
    }
    return word > 0 ? word : EIO;
  }
}

}  // namespace

int startJob(const JobDescription& job, const platform::JobCgroups& cgroups) {
  LaunchPlan plan;
  for (const std::string& argument : job.programArguments) {
    plan.argv.push_back(const_cast<char*>(argument.c_str()));
  }
  plan.argv.push_back(nullptr);
  plan.environmentEntries = jobEnvironment(geteuid());
  for (std::string& entry : plan.environmentEntries) plan.environment.push_back(entry.data());
  plan.environment.push_back(nullptr);
  plan.standardOutPath = job.standardOutPath.c_str();
  plan.standardErrorPath = job.standardErrorPath.c_str();

  int result = 0;
  int pipeFds[2] = {-1, -1};
  plan.job.directoryFd = platform::openCgroupDirectory(cgroups.job.c_str());
  plan.job.procsFd = platform::openCgroupProcs(cgroups.job);
  plan.reaper.directoryFd = platform::openCgroupDirectory(cgroups.reaper.c_str());
  plan.reaper.procsFd = platform::openCgroupProcs(cgroups.reaper);
  plan.jobEvents = open((cgroups.job + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
  int opened[] = {plan.job.directoryFd, plan.job.procsFd, plan.reaper.directoryFd,
                  plan.reaper.procsFd, plan.jobEvents};
  auto closeOpened = [&opened] {
    for (int fd : opened) {
      if (fd >= 0) close(fd);
    }
  };
  if (std::find(std::begin(opened), std::end(opened), -1) != std::end(opened) ||
      pipe2(pipeFds, O_CLOEXEC) != 0) {
    result = errno;
    closeOpened();
    return result;
  }
  plan.report = pipeFds[1];

  // The reaper is our child only until we exit, a moment after the job has started: then
  // it is reparented as a double fork would have left it, without the extra process.
  pid_t reaper = platform::forkToward(plan.reaper);
  if (reaper == 0) {
    close(pipeFds[0]);
    runReaper(plan);
  }
  if (reaper < 0) result = errno;
  close(pipeFds[1]);
  closeOpened();
  if (reaper > 0) result = readReport(pipeFds[0]);
  close(pipeFds[0]);
  return result;
}

}  // namespace cordwell
