// The launch-agent runner driven as Cordwell drives it: real jobs, real cgroups.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "launchctl/runner_fixture.h"
#include "platform/cgroup/cgroup_members.h"
#include "platform/cgroup/cgroup_mount.h"
#include "platform/cgroup/cgroup_tree.h"

namespace cordwell::test {
namespace {

using JobRunnerTest = RunnerTest;

// The facts are read from /proc while sleep holds the job's pid, so the checks need the script to
// end in exec: a shell that stayed behind would be a second member of the cgroup.
TEST_F(JobRunnerTest, JobRunsDetachedInItsOwnCgroupWithOnlyItsStreams) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  // A descriptor the caller leaves open across exec must not reach the job.
  int leaked[2];
  // pipe() sets no close-on-exec flag, so nothing on the test's side marks these two ends to be
  // closed at exec.
  ASSERT_EQ(pipe(leaked), 0);
  const std::string label = newLabel();
  // Started as Cordwell starts it, with SIGPIPE ignored (and SIGTERM, to be sure).
  const std::string plist =
      writePlist(shellJob(label, "echo to-out; echo to-err >&2; exec sleep 600"));
  // An ignored signal stays ignored across exec, so the runner inherits both. The word after the
  // script becomes $0, here the runner's path, and the rest become "$@"; exec puts the runner in
  // the shell's place, so the status returned is its own.
  RunResult result = runProgram({"/bin/sh", "-c", "trap '' PIPE TERM; exec \"$0\" \"$@\"",
                                 CORDWELL_LAUNCHCTL, "bootstrap", domainTarget(), plist});
  close(leaked[0]);
  close(leaked[1]);
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  // The script writes to-out before to-err, so once the error file is complete the output file can
  // be read without a wait.
  ASSERT_TRUE(eventually([&] { return readFile(dir_ + "/err") == "to-err\n"; }));
  EXPECT_EQ(readFile(dir_ + "/out"), "to-out\n");

  std::vector<int> members = platform::cgroupProcs(jobCgroup(label));
  ASSERT_EQ(members.size(), 1u);
  const int job = members[0];
  // Once sleep runs and has started up (its C library may open locale files for a
  // moment), its descriptors are exactly the job's.
  const std::string fds = "/proc/" + std::to_string(job) + "/fd";
  // Exec changes the command name but not the pid, so the member found above may still be the
  // shell, with descriptors of its own.
  ASSERT_TRUE(eventually([&] {
    return readFile("/proc/" + std::to_string(job) + "/comm") == "sleep\n";
  }));
  const std::map<std::string, std::string> expected{
      {"0", "/dev/null"}, {"1", dir_ + "/out"}, {"2", dir_ + "/err"}};
  std::map<std::string, std::string> open;
  // Each call starts from an empty map, so a descriptor seen once and closed since does not
  // linger. An entry whose link can't be read is passed over.
  auto listOpen = [&] {
    open.clear();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
      std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
      if (!error) open[entry.path().filename()] = target;
    }
    return open == expected;
  };
  EXPECT_TRUE(eventually(listOpen));
  // listOpen leaves its last reading in open, so when the wait runs out this comparison prints the
  // descriptors that differ.
  EXPECT_EQ(open, expected);
  // It starts clean: in "/", no signal ignored or blocked.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(job) + "/cwd"), "/");
  // Each mask is 16 hex digits with one bit per signal, signal n at bit n-1. SIGPIPE (13) and
  // SIGTERM (15), had they been passed on, would show as 0000000000005000 in SigIgn.
  const std::string status = readFile("/proc/" + std::to_string(job) + "/status");
  EXPECT_NE(status.find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
  const std::string mountPath = platform::cgroup2Mount()->path;
  // jobCgroup gives a path that begins with the mount point and cgroupOf one that is relative to
  // it, so the prefix is cut off before comparing.
  EXPECT_EQ(platform::cgroupOf(job), jobCgroup(label).substr(mountPath.size()));
  EXPECT_NE(platform::cgroupOf(job), platform::cgroupOf(getpid()));
  EXPECT_EQ(sessionOf(job), job) << "the job leads a session of its own";
  // Its parent is the reaper, outside the job's cgroup and outside our tree.
  const int reaper = parentOf(job);
  EXPECT_NE(reaper, getpid());
  EXPECT_EQ(platform::cgroupOf(reaper), reaperCgroup(label).substr(mountPath.size()));
  EXPECT_NE(parentOf(reaper), getpid());

  EXPECT_EQ(bootout(label).status, 0);
  // Checked once, without eventually: bootout must not return before the process and both cgroups
  // are gone.
  EXPECT_FALSE(processAlive(job));
  EXPECT_FALSE(std::filesystem::exists(jobCgroup(label)));
  EXPECT_FALSE(std::filesystem::exists(reaperCgroup(label)));
}

TEST_F(JobRunnerTest, BootoutLeavesNothingOfAStubbornDetachingTree) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  const std::string label = newLabel();
  const std::string started = dir_ + "/started";
  // The path is worked out before the job is loaded; the script makes the directory itself, from
  // inside the job.
  const std::string nested = jobCgroup(label) + "/nested";
  // Every process ignores SIGTERM; one escapes into a new session behind an exited
  // parent (a double fork), one is an ordinary child, one sits in a cgroup of its own
  // below the job's.
  const std::string script =
      "trap '' TERM; "
      "setsid sh -c 'sleep 600 & exit 0' & "
      "sleep 600 & "
      "mkdir " + nested + " && sh -c 'echo $$ > " + nested + "/cgroup.procs; exec sleep 600' & "
      "touch " + started + "; wait; sleep 600";
  // Ignored SIGTERM passes through fork and exec, so the sleeps ignore it as well and a bootout
  // that sent nothing stronger would leave them running.
  ASSERT_EQ(bootstrap(shellJob(label, script)).status, 0);
  // The started file alone does not prove that the background commands got going, so the counts
  // are awaited too: the script's shell, the detached sleep and the plain child in the job's
  // cgroup, and one process in nested.
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(started) &&
           platform::cgroupProcs(jobCgroup(label)).size() == 3 &&
           platform::cgroupProcs(nested).size() == 1;
  }));
  // The pids are noted now because the cgroups they are read from no longer exist after the
  // bootout.
  std::vector<int> members = platform::cgroupProcs(jobCgroup(label));
  int reaper = parentOf(members[0]);
  members.push_back(platform::cgroupProcs(nested).at(0));

  EXPECT_EQ(bootout(label).status, 0);
  for (int pid : members) EXPECT_FALSE(processAlive(pid)) << pid;
  EXPECT_FALSE(std::filesystem::exists(jobCgroup(label)));
  EXPECT_FALSE(std::filesystem::exists(reaperCgroup(label)));
  // The reaper went with its last child (pid 1 may not have collected it yet).
  EXPECT_TRUE(eventually([&] {
    // In /proc/<pid>/stat the state letter follows the command name, which stands in parentheses,
    // so ") Z " marks a zombie.
    return !processAlive(reaper) || readFile("/proc/" + std::to_string(reaper) + "/stat")
                                            .find(") Z ") != std::string::npos;
  }));
  // Unloaded: a second bootout finds nothing.
  EXPECT_EQ(bootout(label).status, ESRCH);
}

TEST_F(JobRunnerTest, AJobCanBootItselfOut) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  const std::string label = newLabel();
  // The label is fixed before loading, so the job's own script can name it. The sleep after the
  // bootout keeps the job alive if the unload does not work, and the waits below would then run
  // out.
  const std::string script = std::string(CORDWELL_LAUNCHCTL) + " bootout " + domainTarget() + "/" +
                             label + "; sleep 600";
  ASSERT_EQ(bootstrap(shellJob(label, script)).status, 0);
  // The runner, started inside the job, finishes the unload though it stops its caller.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(jobCgroup(label)); }));
  // Waited for separately, since the two cgroups need not vanish at the same moment.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(reaperCgroup(label)); }));
  EXPECT_EQ(bootout(label).status, ESRCH);
}

TEST_F(JobRunnerTest, BootoutOfAnUnknownLabelFails) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  // newLabel only hands out a name; nothing has been loaded under it.
  EXPECT_EQ(bootout(newLabel()).status, ESRCH);
  EXPECT_NE(runner({"bootout", domainTarget() + "/../x"}).status, 0);
  // For user id 1000 this asks for gui/1001/x. Here and in the line above any failure will do,
  // while an unknown label in our own domain must give exactly ESRCH.
  EXPECT_NE(runner({"bootout", "gui/" + std::to_string(geteuid() + 1) + "/x"}).status, 0);
}

TEST_F(JobRunnerTest, SecondBootstrapOfALoadedLabelIsRefused) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  const std::string label = newLabel();
  const std::string runs = dir_ + "/runs";
  // The file is appended to, so a second start would show as "run\nrun\n" instead of overwriting
  // the trace of the first.
  PlistEntries job = shellJob(label, "echo run >> " + runs + "; exec sleep 600");
  ASSERT_EQ(bootstrap(job).status, 0);
  // The first run must have left its line before the second bootstrap, or the final check could
  // not tell a late first run from a missing one.
  ASSERT_TRUE(eventually([&] { return readFile(runs) == "run\n"; }));

  EXPECT_EQ(bootstrap(job).status, EEXIST);
  EXPECT_EQ(platform::cgroupProcs(jobCgroup(label)).size(), 1u);
  EXPECT_EQ(readFile(runs), "run\n");
}

TEST_F(JobRunnerTest, RefusedRequestsStartNothing) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  const std::string marker = dir_ + "/ran";
  const std::string label = newLabel();
  const PlistEntries good = shellJob(label, "touch " + marker);
  // An empty value drops the key. That is why "no label" passes an empty text, while "empty label"
  // passes a string element with nothing in it.
  auto with = [&](const std::string& key, const std::string& value) {
    PlistEntries entries = good;
    if (value.empty()) entries.erase(key);
    else entries[key] = value;
    return entries;
  };
  struct Case {
    const char* name;
    std::string domain;
    std::string plist;  // the file's content
  };
  const std::string own = domainTarget();
  // The first three cases pair a good property list with a wrong domain; the others keep our own
  // domain and spoil the list, so each has one reason to be refused. With user id 1000 the leading
  // zero case is gui/01000: the same number, but not the same text.
  const std::vector<Case> cases = {
      {"another user's domain", "gui/" + std::to_string(geteuid() + 1), plistXml(good)},
      {"not a domain", "user/" + std::to_string(geteuid()), plistXml(good)},
      {"domain with leading zero", "gui/0" + std::to_string(geteuid()), plistXml(good)},
      {"label climbing up", own, plistXml(with("Label", xmlString("../x")))},
      {"label with a slash", own, plistXml(with("Label", xmlString("a/b")))},
      {"empty label", own, plistXml(with("Label", xmlString("")))},
      {"hidden label", own, plistXml(with("Label", xmlString(".x")))},
      {"label not a string", own, plistXml(with("Label", "<integer>7</integer>"))},
      {"no label", own, plistXml(with("Label", ""))},
      {"no program", own, plistXml(with("ProgramArguments", ""))},
      {"empty program arguments", own, plistXml(with("ProgramArguments", "<array/>"))},
      {"relative program", own, plistXml(with("ProgramArguments", xmlStringArray({"sh", "-c", "touch " + marker})))},
      {"argument not a string", own, plistXml(with("ProgramArguments", "<array><string>/bin/sh</string><true/></array>"))},
      {"RunAtLoad not a boolean", own, plistXml(with("RunAtLoad", xmlString("yes")))},
      {"restart asked for", own, plistXml(with("KeepAlive", "<true/>"))},
      {"relative output path", own, plistXml(with("StandardOutPath", xmlString("out")))},
      {"not a property list", own, "Label = x\n"},
      {"truncated XML", own, plistXml(good).substr(0, 200)},
      {"a property list that is no dictionary", own, "<plist version=\"1.0\"><array/></plist>"},
      {"empty file", own, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/refused" + std::to_string(i) + ".plist";
    writeFile(path, c.plist);
    RunResult result = runner({"bootstrap", c.domain, path});
    EXPECT_NE(result.status, 0);
    // A nonzero status would not reveal a cgroup left behind. Label "a/b", used as a path, would
    // leave a directory "a" under the domain's cgroup, hence the next check; the one after looks
    // for an "x" at the root of the mount.
    EXPECT_FALSE(std::filesystem::exists(jobCgroup(label)));
    EXPECT_FALSE(std::filesystem::exists(domainCgroup() + "/a"));
    EXPECT_FALSE(std::filesystem::exists(platform::cgroup2Mount()->path + "/x"));
  }
  EXPECT_NE(runner({"bootstrap", own, dir_ + "/missing.plist"}).status, 0);
  EXPECT_NE(runner({"bootstrap", own}).status, 0);
  // Had any job started, it would have left its marker by now; a refused one never runs.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(JobRunnerTest, AProgramThatCannotRunFailsTheBootstrapAndUnloads) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  const std::string label = newLabel();
  PlistEntries job = shellJob(label, "");
  // The path is absolute, so the job is not refused for a relative program; the status has to be
  // the error of the missing file itself.
  job["ProgramArguments"] = xmlStringArray({dir_ + "/no-such-program"});
  EXPECT_EQ(bootstrap(job).status, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(jobCgroup(label)));
  EXPECT_FALSE(std::filesystem::exists(reaperCgroup(label)));
  EXPECT_EQ(bootout(label).status, ESRCH);

  // An output path that cannot be opened is reported the same way.
  job = shellJob(label, "exit 0");
  // The same label is used again, so anything left loaded by the first failure would turn the
  // expected ENOENT into EEXIST. The program can run this time; only the directory of its output
  // is missing.
  job["StandardOutPath"] = xmlString(dir_ + "/no-such-dir/out");
  EXPECT_EQ(bootstrap(job).status, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(jobCgroup(label)));
}

TEST_F(JobRunnerTest, AReaperThatEndsBeforeTheJobStartsFailsTheBootstrap) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  const std::string label = newLabel();
  const std::string marker = dir_ + "/ran";
  // The reaper's cgroup, made ahead and frozen: the reaper stops the moment it joins it,
  // before it forks the job, and is killed there.
  int domain = platform::makeCgroup(domainCgroup());
  // The domain's cgroup may already exist from an earlier job and is then used as it is. The
  // reaper's must be new, since this label has not been used.
  ASSERT_TRUE(domain == 0 || domain == EEXIST);
  ASSERT_EQ(platform::makeCgroup(reaperCgroup(label)), 0);
  ASSERT_TRUE(writeCgroupFile(reaperCgroup(label) + "/cgroup.freeze", "1"));
  const std::string plist = writePlist(shellJob(label, "touch " + marker + "; exec sleep 600"));

  // Forked by hand rather than through runner(), because the test has to act while the bootstrap
  // is still under way.
  pid_t runner = fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(CORDWELL_LAUNCHCTL, CORDWELL_LAUNCHCTL, "bootstrap", domainTarget().c_str(), plist.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit keeps the child from running the test program's exit
    // handlers, and 127 cannot pass for the ECHILD expected below.
    _exit(127);
  }
  // Killing before the reaper has joined would hit an empty cgroup; a reaper arriving later would
  // freeze there, and the waitpid below has no time limit. cgroup.kill also ends frozen processes.
  EXPECT_TRUE(eventually([&] { return !platform::cgroupProcs(reaperCgroup(label)).empty(); }));
  ASSERT_TRUE(writeCgroupFile(reaperCgroup(label) + "/cgroup.kill", "1"));
  int status = 0;
  ASSERT_EQ(waitpid(runner, &status, 0), runner);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), ECHILD) << "a job that never started was reported as started";
  // Unloaded as any other failed start.
  EXPECT_FALSE(std::filesystem::exists(jobCgroup(label)));
  // The test made this cgroup itself, yet the runner has to remove it when it unloads the failed
  // job.
  EXPECT_FALSE(std::filesystem::exists(reaperCgroup(label)));
  EXPECT_EQ(bootout(label).status, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(JobRunnerTest, AJobLoadedWithoutRunAtLoadIsNotStartedButCanBeBootedOut) {
  CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
  const std::string label = newLabel();
  const std::string marker = dir_ + "/ran";
  PlistEntries job = shellJob(label, "touch " + marker);
  job["RunAtLoad"] = "<false/>";
  EXPECT_EQ(bootstrap(job).status, 0);
  // For an idle job the cgroup that exists but has no members is what shows it as loaded.
  EXPECT_TRUE(std::filesystem::exists(jobCgroup(label)));
  EXPECT_TRUE(platform::cgroupProcs(jobCgroup(label)).empty());

  // Unloading another job leaves this idle one loaded.
  const std::string other = newLabel();
  ASSERT_EQ(bootstrap(shellJob(other, "exec sleep 600")).status, 0);
  EXPECT_EQ(bootout(other).status, 0);
  EXPECT_TRUE(std::filesystem::exists(jobCgroup(label)));

  EXPECT_EQ(bootout(label).status, 0);
  // Checked after the bootout, so it covers the job's whole time loaded: unloading must not run
  // the script either.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace cordwell::test
