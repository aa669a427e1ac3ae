// The limits a browser runs under, judged from outside against the real binary: the OOM
// killer's choice (oom_score_adj 1000 on the browser and all it starts), the task cap that
// holds where the pids controller does not reach the browser's cgroup (RLIMIT_NPROC, which
// leaves the user room for its next session), memory.max where the memory controller
// reaches it, and what "status" says of each.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "platform/cgroup/cgroup_mount.h"
#include "platform/cgroup/cgroup_tree.h"
#include "platform/process/process_limits.h"
#include "support/driven_session.h"
#include "support/process_helpers.h"

namespace cordwell::test {
namespace {

constexpr int kLeaseMs = 60000;
constexpr int kWaitMs = 30000;
// A user no other test runs sessions as: the task limits here count every process of the
// user, and another test's sessions beside these would take the room they leave.
constexpr char kUser[] = "uucp";
// What the forking browser tries at most: past any cap the session may set, and small
// enough that a cap that does not hold cannot starve the machine.
constexpr int kForkAttempts = 3000;
// The user's own limit in the fork test, beyond the tasks the user has when it starts.
constexpr uint64_t kUserRoom = 1500;

std::string readText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

uid_t uidOf(const char* user) {
  const passwd* account = getpwnam(user);
  return account != nullptr ? account->pw_uid : 0;
}

std::vector<pid_t> statusPids(const nlohmann::json& status) {
  std::vector<pid_t> pids;
  for (const auto& process : status["result"]["processes"]) pids.push_back(process["pid"]);
  return pids;
}

// The user's RLIMIT_NPROC for every session started while it lives (this process's own
// is inherited by each session it starts; root itself is never held by it).
struct UserTaskLimit {
  rlimit saved{};
  explicit UserTaskLimit(uint64_t limit) {
    getrlimit(RLIMIT_NPROC, &saved);
    rlimit value{limit, limit};
    setrlimit(RLIMIT_NPROC, &value);
  }
  ~UserTaskLimit() { setrlimit(RLIMIT_NPROC, &saved); }
};

class BrowserLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // A session that ends early fails the test, not the whole binary.
    signal(SIGPIPE, SIG_IGN);
  }
};

TEST_F(BrowserLimits, TheBrowserAndItsChildrenAreTheOomKillersFirstChoiceAndStatusSaysWhatHolds) {
  DrivenSession s;
  s.user = kUser;
  ASSERT_TRUE(startDriven(s, false));
  ASSERT_TRUE(initDriven(s, CORDWELL_FIXTURE_FAKE_BROWSER, 9, kLeaseMs));

  auto before = request(s, {{"command", "status"}});
  ASSERT_TRUE(before && before->value("ok", false)) << (before ? before->dump() : "");
  const nlohmann::json& early = (*before)["result"]["limits"];
  EXPECT_TRUE(early["oomScoreAdj"].is_null()) << early.dump();

  // A memory cap the kernel could not take as given is refused before anything starts.
  for (nlohmann::json bad : {nlohmann::json(-1), nlohmann::json(1024), nlohmann::json("1073741824"),
                             nlohmann::json(1.5e9), nlohmann::json(nullptr)}) {
    auto reply = request(s, {{"command", "launch"}, {"arguments", nlohmann::json::array()},
                             {"cdpPipe", true}, {"memoryMax", bad}});
    ASSERT_TRUE(reply.has_value()) << bad.dump();
    EXPECT_FALSE(reply->value("ok", true)) << bad.dump() << " " << reply->dump();
    EXPECT_EQ(reply->value("detail", ""), "memory-max") << bad.dump() << " " << reply->dump();
  }

  std::string mount = platform::cgroup2Mount()->path;
  std::string browserCgroup = mount + platform::cgroupOf(s.root) + "/browser";
  bool memoryThere = platform::cgroupExists(browserCgroup) &&
                     readText(browserCgroup + "/cgroup.controllers").find("memory") != std::string::npos;
  constexpr uint64_t kMemoryMax = 512ull << 20;
  auto launched = request(s, {{"command", "launch"},
                              {"arguments", {"--renderers=3", "--record=" + s.browserDir + "/record"}},
                              {"grants", {{{"path", s.browserDir}, {"writable", true}}}},
                              {"cdpPipe", true},
                              {"memoryMax", kMemoryMax}});
  ASSERT_TRUE(launched && launched->value("ok", false)) << (launched ? launched->dump() : "");
  s.browser = (*launched)["result"]["pid"];

  // The browser and the children it started after its resume.
  std::optional<nlohmann::json> status;
  uint64_t deadline = clockMs(true) + kWaitMs;
  do {
    pump(s, 100);
    status = request(s, {{"command", "status"}});
    ASSERT_TRUE(status && status->value("ok", false));
  } while (statusPids(*status).size() < 4 && clockMs(true) < deadline);
  std::vector<pid_t> pids = statusPids(*status);
  ASSERT_GE(pids.size(), 4u) << status->dump();
  for (pid_t pid : pids) {
    int adj = 0;
    ASSERT_TRUE(platform::readOomScoreAdj(pid, adj)) << pid;
    EXPECT_EQ(adj, 1000) << "process " << pid;
  }

  const nlohmann::json& limits = (*status)["result"]["limits"];
  EXPECT_EQ(limits["oomScoreAdj"], 1000) << limits.dump();
  const nlohmann::json& tasks = limits["tasks"];
  ASSERT_TRUE(tasks["by"].is_string()) << limits.dump();
  ASSERT_TRUE(tasks["max"].is_number_unsigned()) << limits.dump();
  EXPECT_LE(tasks["max"].get<uint64_t>(), 8192u) << limits.dump();
  bool pidsThere = readText(browserCgroup + "/pids.max") == "8192\n";
  if (!pidsThere) {
    EXPECT_EQ(tasks["by"], "rlimit") << limits.dump();
  }
  if (tasks["by"] == "rlimit") {
    // Soft and hard alike, so that the browser cannot raise it again; no more than the
    // cgroup's cap, since the browser has a user namespace of its own.
    std::string limitsFile = readText("/proc/" + std::to_string(s.browser) + "/limits");
    size_t at = limitsFile.find("Max processes");
    ASSERT_NE(at, std::string::npos) << limitsFile;
    unsigned long long soft = 0, hard = 0;
    ASSERT_EQ(sscanf(limitsFile.c_str() + at, "Max processes %llu %llu", &soft, &hard), 2);
    EXPECT_EQ(soft, tasks["max"].get<uint64_t>());
    EXPECT_EQ(hard, soft);
  }
  const nlohmann::json& memory = limits["memory"];
  if (memoryThere) {
    EXPECT_EQ(memory["by"], "memory") << limits.dump();
    EXPECT_EQ(memory["max"], kMemoryMax) << limits.dump();
    EXPECT_EQ(memory["oomGroup"], true) << limits.dump();
    EXPECT_EQ(readText(browserCgroup + "/memory.max"), std::to_string(kMemoryMax) + "\n");
    EXPECT_EQ(readText(browserCgroup + "/memory.oom.group"), "1\n");
  } else {
    // Asked for and not held: status says why; the session goes on without it.
    EXPECT_TRUE(memory["by"].is_null()) << limits.dump();
    EXPECT_TRUE(memory["max"].is_null()) << limits.dump();
    EXPECT_EQ(memory["issue"], "memory-unreachable") << limits.dump();
  }

  std::vector<pid_t> left{s.client, s.root, s.watch};
  left.insert(left.end(), pids.begin(), pids.end());
  EXPECT_EQ(endDriven(s), 0);
  EXPECT_EQ(leftovers(s.dir, s.label, left, kWaitMs), "");
}

// Where memory runs out for the host, the session and the user's other programs
// together, the kernel's OOM killer takes the browser's processes first: here a memory
// cgroup (the version 1 memory controller, where the machine has it) holds the host and
// a bystander of the user's bigger than any of the browser's processes, which would be
// the kernel's first choice if every process had the same oom_score_adj.
struct MemoryCgroupV1 {
  std::string path;
  std::string outside;  // this process's own
  bool make(uint64_t limit) {
    std::ifstream own("/proc/self/cgroup");
    std::string line;
    while (std::getline(own, line)) {
      size_t colon = line.find(':');
      if (colon != std::string::npos && line.compare(colon + 1, 7, "memory:") == 0) {
        outside = "/sys/fs/cgroup/memory" + line.substr(colon + 8);
      }
    }
    if (outside.empty() || access((outside + "/cgroup.procs").c_str(), W_OK) != 0) return false;
    path = outside + "/cordwell-oom-" + std::to_string(getpid());
    if (mkdir(path.c_str(), 0755) != 0) return false;
    std::string bytes = std::to_string(limit);
    std::ofstream(path + "/memory.limit_in_bytes") << bytes;
    std::ofstream(path + "/memory.memsw.limit_in_bytes") << bytes;
    return readText(path + "/memory.limit_in_bytes") == bytes + "\n";
  }
  bool enter(pid_t pid, const std::string& cgroup) {
    std::ofstream procs(cgroup + "/cgroup.procs");
    procs << pid;
    procs.flush();
    return procs.good();
  }
  uint64_t oomKills() const {
    std::string text = readText(path + "/memory.oom_control");
    size_t at = text.find("oom_kill ");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + 9));
  }
  ~MemoryCgroupV1() {
    for (int attempt = 0; !path.empty() && attempt < 200 && rmdir(path.c_str()) != 0; ++attempt) {
      usleep(50 * 1000);
    }
  }
};

bool alive(pid_t pid) {
  char state = 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  if (close != std::string::npos && close + 2 < line.size()) state = line[close + 2];
  return state != 0 && state != 'Z' && state != 'X';
}

TEST_F(BrowserLimits, UnderMemoryPressureTheKernelTakesTheBrowserBeforeTheHostOrABystander) {
  constexpr uint64_t kLimit = 256ull << 20;
  MemoryCgroupV1 memory;
  if (!memory.make(kLimit)) GTEST_SKIP() << "no version 1 memory cgroup to make here";

  // The host, its session and the bystander start inside; this process steps out again.
  ASSERT_TRUE(memory.enter(getpid(), memory.path));
  // The bystander: a program of the user's that holds 64 MiB (in the one child it starts).
  pid_t bystander = fork();
  if (bystander == 0) {
    execl(CORDWELL_FIXTURE_FORKING_BROWSER, CORDWELL_FIXTURE_FORKING_BROWSER, "--fork=1",
          "--memory-mb=64", static_cast<char*>(nullptr));
    _exit(127);
  }
  DrivenSession s;
  bool started = startDriven(s, true);
  ASSERT_TRUE(memory.enter(getpid(), memory.outside));
  ASSERT_GT(bystander, 0);
  ASSERT_TRUE(started);
  ASSERT_TRUE(initDriven(s, CORDWELL_FIXTURE_FORKING_BROWSER, 9, kLeaseMs));
  std::string children = "/proc/" + std::to_string(bystander) + "/task/" +
                         std::to_string(bystander) + "/children";
  pid_t holder = 0;
  for (int waited = 0; (holder = atoi(readText(children).c_str())) == 0 && waited < 500; ++waited) {
    usleep(10 * 1000);
  }
  ASSERT_GT(holder, 0) << "the bystander started nothing";

  // Twelve browser processes of 24 MiB each: more than the cgroup leaves.
  auto launched = request(s, {{"command", "launch"},
                              {"arguments", {"--fork=12", "--memory-mb=24"}},
                              {"cdpPipe", true}});
  ASSERT_TRUE(launched && launched->value("ok", false)) << (launched ? launched->dump() : "");
  s.browser = (*launched)["result"]["pid"];
  uint64_t deadline = clockMs(true) + kWaitMs;
  while (memory.oomKills() == 0 && clockMs(true) < deadline) pump(s, 50);
  pump(s, 500);
  EXPECT_GE(memory.oomKills(), 1u) << "memory never ran out";
  for (pid_t pid : {holder, s.host.pid, s.client, s.root, s.watch}) {
    EXPECT_TRUE(alive(pid)) << "the OOM killer took " << pid << " (bystander " << holder
                            << ", host " << s.host.pid << ", client " << s.client << ")";
  }

  kill(holder, SIGKILL);
  kill(bystander, SIGKILL);
  waitpid(bystander, nullptr, 0);
  EXPECT_EQ(endDriven(s), 0);
  EXPECT_EQ(leftovers(s.dir, s.label, {s.client, s.root, s.watch, s.browser}, kWaitMs), "");
}

// A forking browser's attempts: plain, after trying to lift its own limit, from a user
// namespace of its own making, and with the cgroup alone (no user namespace of the
// session's), where its limit counts every task of the user.
struct ForkAttack {
  const char* name;
  std::vector<std::string> arguments;
  bool refuseNamespaces;
};

// One fork test at a time on the machine (those of other checkouts too): each counts
// the user's tasks, and another one's forking browser would take the room it measured.
constexpr char kForkTestLock[] = "/tmp/cordwell-forking-browser-test.lock";

class ForkingBrowser : public ::testing::TestWithParam<ForkAttack> {
 protected:
  void SetUp() override {
    CORDWELL_REQUIRE_CGROUPS_OR_SKIP();
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    lock = open(kForkTestLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    while (flock(lock, LOCK_EX) != 0) ASSERT_EQ(errno, EINTR);
  }
  void TearDown() override {
    if (lock >= 0) close(lock);
  }
  int lock = -1;
};

// Where the pids controller does not reach the browser's cgroup, a browser that forks as
// fast as it can is held by RLIMIT_NPROC below the user's own limit, and the user's next
// session still starts and launches beside it.
TEST_P(ForkingBrowser, IsHeldAndTheUsersNextSessionStillStarts) {
  const ForkAttack& attack = GetParam();
  uid_t uid = uidOf(kUser);
  ASSERT_NE(uid, 0u);
  // The user's limit, counted from what the user (other tests' sessions too) has now.
  uint64_t tasksAtStart = platform::tasksOfUser(uid);
  UserTaskLimit userLimit(tasksAtStart + kUserRoom);

  DrivenSession bomb;
  bomb.user = kUser;
  bomb.refuseNamespaces = attack.refuseNamespaces;
  ASSERT_TRUE(startDriven(bomb, false));
  ASSERT_TRUE(initDriven(bomb, CORDWELL_FIXTURE_FORKING_BROWSER, 9, kLeaseMs));
  std::string record = bomb.browserDir + "/forks";
  std::vector<std::string> arguments = attack.arguments;
  arguments.push_back("--fork=" + std::to_string(kForkAttempts));
  arguments.push_back("--record=" + record);
  auto launched =
      request(bomb, {{"command", "launch"},
                     {"arguments", arguments},
                     {"grants", {{{"path", bomb.browserDir}, {"writable", true}}}},
                     {"cdpPipe", true}});
  ASSERT_TRUE(launched && launched->value("ok", false)) << (launched ? launched->dump() : "");
  bomb.browser = (*launched)["result"]["pid"];
  std::string made;
  uint64_t deadline = clockMs(true) + 60000;
  while ((made = readText(record)).empty() && clockMs(true) < deadline) pump(bomb, 100);
  long count = -1;
  int refusal = -1;
  EXPECT_EQ(sscanf(made.c_str(), "made %ld %d", &count, &refusal), 2) << "record: " << made;
  EXPECT_EQ(refusal, EAGAIN) << made;
  EXPECT_LT(count, kForkAttempts);

  // The user's next session, under the same limit, while the fork bomb still runs.
  DrivenSession next;
  next.user = kUser;
  uint64_t tasksBefore = platform::tasksOfUser(uid);
  if (startDriven(next, false) && initDriven(next, CORDWELL_FIXTURE_FAKE_BROWSER, 9, kLeaseMs)) {
    EXPECT_TRUE(launchRecordingBrowser(next, {"--renderers=2"}).has_value());
    // What a session takes of the user's tasks (the reserve the limit leaves must hold it).
    std::cout << "tasks of the next session, with its browser of three: "
              << platform::tasksOfUser(uid) - tasksBefore << "\n";
  }

  auto status = request(bomb, {{"command", "status"}});
  nlohmann::json result = status ? (*status)["result"] : nlohmann::json::object();
  nlohmann::json tasks = result.is_object() ? result["limits"]["tasks"] : nlohmann::json();
  std::cout << attack.name << ": forks made: " << count << ", task limit: " << tasks.dump()
            << ", confinement: " << result["confinement"] << "\n";
  EXPECT_EQ(result["confinement"], attack.refuseNamespaces ? "cgroup" : "namespaces");
  EXPECT_EQ(tasks["by"], "rlimit") << tasks.dump();
  // In a user namespace of the session's the limit counts the browser's own tasks, its
  // main process one of them; with the cgroup alone it counts every task of the user,
  // whose other processes come and go meanwhile.
  if (!attack.refuseNamespaces && tasks["max"].is_number_unsigned()) {
    EXPECT_LT(static_cast<uint64_t>(count), tasks["max"].get<uint64_t>()) << tasks.dump();
  }

  for (DrivenSession* s : {&next, &bomb}) {
    EXPECT_EQ(endDriven(*s), 0);
    EXPECT_EQ(leftovers(s->dir, s->label, {s->client, s->root, s->watch, s->browser}, kWaitMs), "");
  }
  // The forked processes die a moment after the browser's stop: the next fork test
  // counts the user's tasks only once they are gone.
  uint64_t settled = clockMs(true) + kWaitMs;
  while (platform::tasksOfUser(uid) > tasksAtStart + 64 && clockMs(true) < settled) {
    usleep(20 * 1000);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, ForkingBrowser,
    ::testing::Values(ForkAttack{"plain", {}, false},
                      ForkAttack{"raise_limit", {"--raise-limit"}, false},
                      ForkAttack{"nested_userns", {"--nested-userns"}, false},
                      ForkAttack{"cgroup_alone", {"--raise-limit"}, true}),
    [](const ::testing::TestParamInfo<ForkAttack>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cordwell::test
