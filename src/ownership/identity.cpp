#include "ownership/identity.h"

#include <cerrno>
#include <string>
#include <unistd.h>

#include "platform/process/process_info.h"
#include "platform/process/process_path.h"
#include "platform/process/read_process_token.h"

namespace cordwell {
namespace {

void setCode(std::string* err, const std::string& code) {
  if (err != nullptr) *err = code;
}

}  // namespace

int unavailableTask(int pid, const std::string& what, std::string* err) {
  platform::ProcessInfo info;
  if (platform::processInfo(pid, info)) {
    if (err != nullptr) *err = what + "-state" + std::to_string(info.status);
    return info.status == platform::statusZombie ? gone : unconfirmed;
  }
  int error = errno;
  if (err != nullptr) *err = what + "-bsd-e" + std::to_string(error);
  return error == ESRCH ? gone : unconfirmed;
}

int auditFor(int pid, ProcessToken& out, std::string* err) {
  // The pidfd stands in for the task name port; its errno for the kernel status.
  platform::PidFd task = platform::openTask(pid);
  if (!task) return unavailableTask(pid, "audit-taskname-k" + std::to_string(errno), err);
  if (int error = platform::readProcessToken(task, pid, out); error != 0) {
    return unavailableTask(pid, "audit-token-k" + std::to_string(error), err);
  }
  if (out.pid() == pid && out.euid() == static_cast<uint32_t>(geteuid())) return live;
  // Every word was read; the token names another pid or another user.
  setCode(err, "audit-token-k0-count8");
  return unconfirmed;
}

int identityFor(int pid, Identity& out, std::string* err) {
  int result = auditFor(pid, out.token, err);
  if (result != live) return result;

  platform::ProcessInfo info;
  if (!platform::processInfo(pid, info)) {
    int error = errno;
    setCode(err, "identity-bsd-e" + std::to_string(error));
    return error == ESRCH ? gone : unconfirmed;
  }
  if (info.status == platform::statusZombie) return gone;

  std::string path;
  if (!platform::executablePath(out.token, path)) {
    return unavailableTask(pid, "identity-path-e" + std::to_string(errno), err);
  }

  ProcessToken second;
  result = auditFor(pid, second, err);
  if (result != live) return result;
  // Start time and path were read between two reads of the token that agree, so all
  // three belong to the one instance the token names.
  if (second != out.token) {
    setCode(err, "identity-exec");
    return unconfirmed;
  }
  out.startTicks = std::to_string(info.startSeconds * 1000000u + info.startMicroseconds);
  out.imagePath = path;
  return live;
}

bool originalGone(const Identity& identity) {
  ProcessToken fresh;
  int result = auditFor(identity.token.pid(), fresh, nullptr);
  if (result == gone) return true;
  if (result == unconfirmed) return false;
  return fresh != identity.token;
}

}  // namespace cordwell
