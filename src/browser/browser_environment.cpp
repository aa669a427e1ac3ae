#include "browser/browser_environment.h"

#include <unistd.h>

#include <map>

#include "base/failure.h"
#include "base/host_values.h"
#include "platform/io/user_account.h"

namespace cordwell {
namespace {

constexpr char kPath[] = "/usr/local/bin:/usr/bin:/bin";
constexpr size_t kMaxNameBytes = 256;

bool validName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> browserEnvironment(const nlohmann::json& request, const std::string& home,
                                            const std::string& runtimeDirectory) {
  std::map<std::string, std::string> entries{{"PATH", kPath}};
  std::optional<platform::UserAccount> account = platform::userAccount(geteuid());
  if (account && !account->name.empty()) entries["USER"] = entries["LOGNAME"] = account->name;
  if (!runtimeDirectory.empty()) entries["XDG_RUNTIME_DIR"] = runtimeDirectory;
  auto given = request.find("environment");
  if (given != request.end()) {
    if (!given->is_object() || given->size() > kMaxEnvironmentEntries) fail("environment");
    for (const auto& [name, value] : given->items()) {
      if (!validName(name) || !value.is_string()) fail("environment");
      entries[name] = hostText(*given, name.c_str());
    }
  }
  entries["HOME"] = home;
  std::vector<std::string> environment;
  for (const auto& [name, value] : entries) environment.push_back(name + "=" + value);
  return environment;
}

}  // namespace cordwell
