#include "platform/cgroup/user_manager.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/cgroup/cgroup_mount.h"
#include "platform/io/peer_credentials.h"
#include "platform/io/user_runtime_directory.h"
#include "platform/time/clock.h"

namespace cordwell::platform {
namespace {

constexpr const char* kService = "org.freedesktop.systemd1";
constexpr const char* kObject = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// Every call names its own time limit, so that nothing depends on the library's default.
constexpr uint64_t kCallTimeoutUsec = 10'000'000;
// How long a start or stop job of the manager may take before it counts as failed.
constexpr int64_t kJobTimeoutMs = 30000;

// The few functions of libsystemd that are used, found when the library is loaded.
struct SdBus {
  decltype(&sd_bus_new) busNew;
  decltype(&sd_bus_set_address) setAddress;
  decltype(&sd_bus_set_bus_client) setBusClient;
  decltype(&sd_bus_start) start;
  decltype(&sd_bus_get_fd) getFd;
  decltype(&sd_bus_flush_close_unref) flushCloseUnref;
  decltype(&sd_bus_message_new_method_call) newMethodCall;
  decltype(&sd_bus_message_append) append;
  decltype(&sd_bus_message_open_container) openContainer;
  decltype(&sd_bus_message_close_container) closeContainer;
  decltype(&sd_bus_message_read) read;
  decltype(&sd_bus_message_unref) messageUnref;
  decltype(&sd_bus_call) call;
  decltype(&sd_bus_error_free) errorFree;
  decltype(&sd_bus_error_has_name) errorHasName;
  decltype(&sd_bus_match_signal) matchSignal;
  decltype(&sd_bus_slot_unref) slotUnref;
  decltype(&sd_bus_process) process;
  decltype(&sd_bus_wait) wait;
};

template <typename Function>
bool find(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(library, name));
  return out != nullptr;
}

// Loaded once per process; null when the library or one of its functions is missing.
const SdBus* sdBus() {
  static const SdBus* const loaded = []() -> const SdBus* {
    void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static SdBus table;
    const bool complete =
        find(library, "sd_bus_new", table.busNew) &&
        find(library, "sd_bus_set_address", table.setAddress) &&
        find(library, "sd_bus_set_bus_client", table.setBusClient) &&
        find(library, "sd_bus_start", table.start) &&
        find(library, "sd_bus_get_fd", table.getFd) &&
        find(library, "sd_bus_flush_close_unref", table.flushCloseUnref) &&
        find(library, "sd_bus_message_new_method_call", table.newMethodCall) &&
        find(library, "sd_bus_message_append", table.append) &&
        find(library, "sd_bus_message_open_container", table.openContainer) &&
        find(library, "sd_bus_message_close_container", table.closeContainer) &&
        find(library, "sd_bus_message_read", table.read) &&
        find(library, "sd_bus_message_unref", table.messageUnref) &&
        find(library, "sd_bus_call", table.call) &&
        find(library, "sd_bus_error_free", table.errorFree) &&
        find(library, "sd_bus_error_has_name", table.errorHasName) &&
        find(library, "sd_bus_match_signal", table.matchSignal) &&
        find(library, "sd_bus_slot_unref", table.slotUnref) &&
        find(library, "sd_bus_process", table.process) &&
        find(library, "sd_bus_wait", table.wait);
    if (!complete) {
      dlclose(library);
      return nullptr;
    }
    return &table;
  }();
  return loaded;
}

int64_t nowMs() { return static_cast<int64_t>(absoluteNanoseconds() / 1'000'000); }

// Whether the user's bus socket is where only the user could have put it: the runtime
// directory the user's own, writable by no one else, and the socket in it the user's.
bool busSocketIsTheUsers(const std::string& runtime, uid_t uid) {
  int directory = open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) return false;
  struct stat dir {}, socket {};
  const bool owned = fstat(directory, &dir) == 0 && dir.st_uid == uid &&
                     (dir.st_mode & 022) == 0 &&
                     fstatat(directory, "bus", &socket, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISSOCK(socket.st_mode) && socket.st_uid == uid;
  close(directory);
  return owned;
}

// The JobRemoved signals seen while waiting for one job: (job object, result).
struct RemovedJobs {
  const SdBus* sd = nullptr;
  std::vector<std::pair<std::string, std::string>> seen;
};

int onJobRemoved(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* removed = static_cast<RemovedJobs*>(userdata);
  uint32_t id = 0;
  const char* job = nullptr;
  const char* unit = nullptr;
  const char* result = nullptr;
  if (removed->sd->read(message, "uoss", &id, &job, &unit, &result) >= 0) {
    removed->seen.emplace_back(job, result);
  }
  return 0;
}

}  // namespace

struct UserManager::Bus {
  const SdBus* sd = nullptr;
  sd_bus* bus = nullptr;

  ~Bus() {
    if (bus != nullptr) sd->flushCloseUnref(bus);
  }

  // Calls `method` of the manager (or of `interface` at `object`) with the arguments
  // `fill` appends; 0 with `reply` set, else the negative errno, and `errorName` set
  // when the manager answered with a named error.
  template <typename Fill>
  int call(const char* object, const char* interface, const char* method, Fill fill,
           sd_bus_message*& reply, const char* knownError = nullptr, bool* isKnownError = nullptr) {
    sd_bus_message* message = nullptr;
    int result = sd->newMethodCall(bus, &message, kService, object, interface, method);
    if (result >= 0) result = fill(message);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    reply = nullptr;
    if (result >= 0) result = sd->call(bus, message, kCallTimeoutUsec, &error, &reply);
    if (isKnownError != nullptr) {
      *isKnownError = knownError != nullptr && sd->errorHasName(&error, knownError) > 0;
    }
    sd->errorFree(&error);
    if (message != nullptr) sd->messageUnref(message);
    return result < 0 ? result : 0;
  }

  // A string property; empty when it cannot be read.
  std::string stringProperty(const char* object, const char* interface, const char* name) {
    sd_bus_message* reply = nullptr;
    auto fill = [&](sd_bus_message* m) { return sd->append(m, "ss", interface, name); };
    if (call(object, kProperties, "Get", fill, reply) < 0) return "";
    const char* value = nullptr;
    std::string text;
    if (sd->read(reply, "v", "s", &value) >= 0 && value != nullptr) text = value;
    sd->messageUnref(reply);
    return text;
  }

  // The object path from a reply holding one; empty otherwise. Frees the reply.
  std::string objectPath(sd_bus_message* reply) {
    const char* path = nullptr;
    std::string text;
    if (sd->read(reply, "o", &path) >= 0 && path != nullptr) text = path;
    sd->messageUnref(reply);
    return text;
  }

  // Waits until the manager reports job `job` removed: 0 when it finished as "done",
  // EIO for any other result, ETIMEDOUT, or the errno of a broken connection.
  int waitForJob(RemovedJobs& removed, const std::string& job) {
    const int64_t deadline = nowMs() + kJobTimeoutMs;
    for (;;) {
      for (const auto& [path, result] : removed.seen) {
        if (path == job) return result == "done" ? 0 : EIO;
      }
      int processed = sd->process(bus, nullptr);
      if (processed < 0) return -processed;
      if (processed > 0) continue;
      const int64_t left = deadline - nowMs();
      if (left <= 0) return ETIMEDOUT;
      int waited = sd->wait(bus, static_cast<uint64_t>(left) * 1000);
      if (waited < 0 && waited != -EINTR) return -waited;
    }
  }

  // Runs `method` (StartTransientUnit or StopUnit, which answer with a job) and waits for
  // that job to finish. The match is made before the call, so the end of a quick job is
  // never missed.
  template <typename Fill>
  int runJob(const char* method, Fill fill, const char* knownError, bool& isKnownError) {
    RemovedJobs removed{sd, {}};
    sd_bus_slot* slot = nullptr;
    int result = sd->matchSignal(bus, &slot, kService, kObject, kManager, "JobRemoved",
                                 onJobRemoved, &removed);
    if (result < 0) return -result;
    sd_bus_message* reply = nullptr;
    result = call(kObject, kManager, method, fill, reply, knownError, &isKnownError);
    if (result >= 0) {
      const std::string job = objectPath(reply);
      result = job.empty() ? EIO : waitForJob(removed, job);
    } else {
      result = -result;
    }
    sd->slotUnref(slot);
    return result;
  }

  std::string unitObject(const std::string& unit) {
    sd_bus_message* reply = nullptr;
    auto fill = [&](sd_bus_message* m) { return sd->append(m, "s", unit.c_str()); };
    if (call(kObject, kManager, "GetUnit", fill, reply) < 0) return "";
    return objectPath(reply);
  }
};

UserManager::UserManager(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}
UserManager::~UserManager() = default;

std::unique_ptr<UserManager> UserManager::connect(uid_t uid) {
  const std::string runtime = userRuntimeDirectory(uid);
  if (!busSocketIsTheUsers(runtime, uid)) return nullptr;
  const SdBus* sd = sdBus();
  if (sd == nullptr) return nullptr;
  auto bus = std::make_unique<Bus>();
  bus->sd = sd;
  const std::string address = "unix:path=" + runtime + "/bus";
  if (sd->busNew(&bus->bus) < 0) {
    bus->bus = nullptr;
    return nullptr;
  }
  if (sd->setAddress(bus->bus, address.c_str()) < 0 || sd->setBusClient(bus->bus, 1) < 0 ||
      sd->start(bus->bus) < 0) {
    return nullptr;
  }
  // The socket was checked by its path; the peer is checked on the connection itself.
  PeerCredentials peer;
  if (!peerCredentials(sd->getFd(bus->bus), peer) || peer.euid != uid) return nullptr;
  std::unique_ptr<UserManager> manager(new UserManager(std::move(bus)));
  // A bus without the manager on it (or a manager that does not answer) is no manager.
  if (manager->controlGroup().empty()) return nullptr;
  return manager;
}

std::string UserManager::controlGroup() {
  return bus_->stringProperty(kObject, kManager, "ControlGroup");
}

int UserManager::startScope(const std::string& unit, pid_t pid, uint64_t stopTimeoutSeconds,
                            const std::string& description, std::string& cgroup) {
  const SdBus* sd = bus_->sd;
  constexpr uint64_t kLongestStopSeconds = 24 * 60 * 60;
  const uint64_t stopUsec =
      (stopTimeoutSeconds < kLongestStopSeconds ? stopTimeoutSeconds : kLongestStopSeconds) *
      1'000'000;
  auto fill = [&](sd_bus_message* m) {
    int r = sd->append(m, "ss", unit.c_str(), "fail");
    if (r >= 0) r = sd->openContainer(m, 'a', "(sv)");
    if (r >= 0) r = sd->append(m, "(sv)", "Description", "s", description.c_str());
    if (r >= 0) r = sd->append(m, "(sv)", "PIDs", "au", 1, static_cast<uint32_t>(pid));
    if (r >= 0) r = sd->append(m, "(sv)", "Delegate", "b", 1);
    if (r >= 0) r = sd->append(m, "(sv)", "CollectMode", "s", "inactive-or-failed");
    if (r >= 0) r = sd->append(m, "(sv)", "KillMode", "s", "control-group");
    if (r >= 0) r = sd->append(m, "(sv)", "TimeoutStopUSec", "t", stopUsec);
    if (r >= 0) r = sd->closeContainer(m);
    if (r >= 0) r = sd->append(m, "a(sa(sv))", 0);
    return r;
  };
  bool exists = false;
  int result = bus_->runJob("StartTransientUnit", fill, "org.freedesktop.systemd1.UnitExists",
                            exists);
  if (exists) return EEXIST;
  if (result != 0) return result;
  // The manager says the scope started; the process's own cgroup says where it is.
  cgroup = unitCgroup(unit);
  if (cgroup.empty() || cgroupOf(pid) != cgroup) return EIO;
  return 0;
}

std::string UserManager::unitCgroup(const std::string& unit) {
  const std::string object = bus_->unitObject(unit);
  if (object.empty()) return "";
  return bus_->stringProperty(object.c_str(), "org.freedesktop.systemd1.Scope", "ControlGroup");
}

int UserManager::stopUnit(const std::string& unit) {
  const SdBus* sd = bus_->sd;
  auto fill = [&](sd_bus_message* m) { return sd->append(m, "ss", unit.c_str(), "replace"); };
  bool missing = false;
  int result = bus_->runJob("StopUnit", fill, "org.freedesktop.systemd1.NoSuchUnit", missing);
  return missing ? ESRCH : result;
}

}  // namespace cordwell::platform
