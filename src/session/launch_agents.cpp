/*
 * Describes a session's agents in property lists and drives launchctl to load and unload them.
 * writeAgentPlist() must have written the lists for both "root" and "watch" before
 * bootstrapAgents() passes their paths to launchctl. bootoutAgent() later addresses an agent by
 * the label stored in its list, so both take it from agentLabel(). Commands are started by
 * spawnQuietly() and waited for by exitStatus().
 */
#include "session/launch_agents.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <plist/plist.h>

#include "base/failure.h"
#include "base/local_socket.h"
#include "platform/process/own_executable.h"

extern char** environ;

namespace cordwell {
namespace {

std::string agentFile(const std::string& dir, const std::string& kind) {
  return dir + "/" + kind + ".plist";
}

// The nine keys of an agent's property list, as XML.
std::string agentPlistXml(const std::string& kind, const std::string& sessionLabel,
                          const std::string& helper, const std::string& dir) {
  // Items set in the dictionary or appended to the array belong to that container, so freeing the
  // dictionary on any exit frees them all.
  std::unique_ptr<void, decltype(&plist_free)> dict(plist_new_dict(), &plist_free);
  plist_t arguments = plist_new_array();
  plist_array_append_item(arguments, plist_new_string(helper.c_str()));
  plist_array_append_item(arguments, plist_new_string(("--" + kind + "-session").c_str()));
  plist_array_append_item(arguments, plist_new_string(dir.c_str()));
  plist_dict_set_item(dict.get(), "Label",
                      plist_new_string(agentLabel(sessionLabel, kind).c_str()));
  plist_dict_set_item(dict.get(), "ProgramArguments", arguments);
  plist_dict_set_item(dict.get(), "RunAtLoad", plist_new_bool(1));
  plist_dict_set_item(dict.get(), "KeepAlive", plist_new_bool(0));
  plist_dict_set_item(dict.get(), "AbandonProcessGroup", plist_new_bool(0));
  plist_dict_set_item(dict.get(), "ExitTimeOut", plist_new_uint(1));
  plist_dict_set_item(dict.get(), "ProcessType", plist_new_string("Interactive"));
  plist_dict_set_item(dict.get(), "StandardOutPath", plist_new_string("/dev/null"));
  plist_dict_set_item(dict.get(), "StandardErrorPath", plist_new_string("/dev/null"));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict.get(), &xml, &length);
  if (xml == nullptr) fail("plist-create");
  std::string text(xml, length);
  plist_to_xml_free(xml);
  return text;
}

}  // namespace

std::string launchctlPath() {
  const std::string own = platform::ownExecutablePath();
  const size_t slash = own.rfind('/');
  if (slash == std::string::npos) return {};
  // Keeps the slash: "/opt/a/helper" gives "/opt/a/launchctl".
  return own.substr(0, slash + 1) + "launchctl";
}

namespace {

// Starts argv[0] with standard streams on /dev/null: 0 with `child` set, or the errno.
int spawnQuietly(const std::vector<std::string>& argv, pid_t& child) {
  // Borrows the strings of `argv`, which must outlive the spawn; posix_spawn needs the null
  // pointer at the end.
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  int error = posix_spawn_file_actions_init(&actions);
  if (error != 0) return error;
  error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (error == 0) error = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (error == 0) {
    error = posix_spawn(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

// The exit status of `child`, -1 when it was signalled or the wait failed.
int exitStatus(pid_t child) {
  int status = 0;
  // A signal can interrupt the wait, and only then is it tried again.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFSIGNALED(status)) return -1;
  return WEXITSTATUS(status);
}

std::vector<std::string> bootstrapCommand(const std::string& kind, const std::string& dir) {
  return {launchctlPath(), "bootstrap", domainTarget(), agentFile(dir, kind)};
}

}  // namespace

// Zero means the command ran and succeeded. Another value may be a spawn errno, the command's own
// exit status or -1, so a caller can rely only on zero or not zero.
int execute(const std::vector<std::string>& argv) {
  pid_t child = -1;
  if (int error = spawnQuietly(argv, child); error != 0) return error;
  return exitStatus(child);
}

std::string domainTarget() { return "gui/" + std::to_string(geteuid()); }

std::string agentLabel(const std::string& sessionLabel, const std::string& kind) {
  return sessionLabel + "." + kind;
}

// For user id 501, label "s1" and kind "root" this is "gui/501/s1.root".
std::string serviceTarget(const std::string& sessionLabel, const std::string& kind) {
  return domainTarget() + "/" + agentLabel(sessionLabel, kind);
}

void writeAgentPlist(const std::string& kind, const std::string& sessionLabel,
                     const std::string& helper, const std::string& dir) {
  const std::string xml = agentPlistXml(kind, sessionLabel, helper, dir);
  const std::string path = agentFile(dir, kind);
  // O_EXCL refuses a file that already exists, so a second call for the same kind and directory
  // fails and leaves the first list untouched.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("plist-create");
  bool written = writeAll(fd, xml.data(), xml.size());
  // close() can be the first call to report a failed write.
  if (close(fd) != 0) written = false;
  if (!written) {
    unlink(path.c_str());  // ours, created above: no half-written list stays behind
    fail("plist-create");
  }
}

BootstrappedAgents bootstrapAgents(const std::string& dir) {
  pid_t root = -1;
  pid_t watch = -1;
  // Both commands start before either is waited for, so they can overlap, and a failure of one
  // does not hold back the other.
  bool rootSpawned = spawnQuietly(bootstrapCommand("root", dir), root) == 0;
  bool watchSpawned = spawnQuietly(bootstrapCommand("watch", dir), watch) == 0;
  BootstrappedAgents done;
  // The spawn is tested first because without one `root` may still be -1, and waitpid(-1) would
  // reap any child of this process.
  done.root = rootSpawned && exitStatus(root) == 0;
  done.watch = watchSpawned && exitStatus(watch) == 0;
  return done;
}

void bootoutAgent(const std::string& kind, const std::string& sessionLabel) {
  // Waits for launchctl to end but drops its result, so the caller does not learn whether the
  // agent was unloaded.
  execute({launchctlPath(), "bootout", serviceTarget(sessionLabel, kind)});
}

}  // namespace cordwell
