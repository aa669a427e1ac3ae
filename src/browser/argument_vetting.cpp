#include "browser/argument_vetting.h"

#include <cctype>
#include <string_view>

#include "base/failure.h"
#include "base/result_line.h"

namespace cordwell {
namespace {

// The host library checks arguments by the same two lists before it asks for a launch
// (host/src/arguments.js); its test host/test/arguments.test.js fails on any difference.

// Compared with the start of the lower-cased argument after its leading dashes. The
// browser takes "-" as a switch prefix as well as "--", so both spellings are refused.
constexpr const char* kRefusedPrefixes[] = {"proxy-", "no-sandbox", "remote-debugging-"};

// Whole switch names, refused with or without a value ("name" or "name=..."). The
// browser's "--no-proxy-server" wins over the "--proxy-server" that the launch appends.
// The others switch off or weaken a layer of the browser's sandbox, or make it start a
// program of the caller's choice in place of (or in front of) its own child processes.
constexpr std::string_view kRefusedSwitches[] = {
    "no-proxy-server",
    // Sandbox layers: the setuid and namespace sandboxes, seccomp-bpf, the zygote that
    // sandboxes renderers, the GPU process's sandbox, and the process split itself.
    "disable-setuid-sandbox", "disable-namespace-sandbox", "disable-seccomp-filter-sandbox",
    "no-zygote", "no-zygote-sandbox", "disable-gpu-sandbox", "gpu-sandbox-allow-sysv-shm",
    "in-process-gpu", "single-process", "allow-sandbox-debugging", "service-sandbox-type",
    // Programs run in place of, or in front of, the browser's own child processes.
    "browser-subprocess-path", "renderer-cmd-prefix", "utility-cmd-prefix", "zygote-cmd-prefix",
    "gpu-launcher", "ppapi-plugin-launcher", "nacl-loader-cmd-prefix", "nacl-gdb",
};

std::string lowerCased(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

bool unsafeBrowserArgument(const std::string& argument) {
  // A bare "--" ends the browser's switches: whatever follows would be taken as a
  // page to open, never as a switch, and the proxy arguments come after the host's.
  if (argument == "--") return true;
  std::string lower = lowerCased(argument);
  size_t dashes = lower.compare(0, 2, "--") == 0 ? 2 : lower.compare(0, 1, "-") == 0 ? 1 : 0;
  if (dashes == 0) return false;
  std::string_view name = std::string_view(lower).substr(dashes);
  for (std::string_view refused : kRefusedPrefixes) {
    if (name.starts_with(refused)) return true;
  }
  std::string_view switchName = name.substr(0, name.find('='));
  for (std::string_view refused : kRefusedSwitches) {
    if (switchName == refused) return true;
  }
  return false;
}

std::vector<std::string> vetBrowserArguments(const nlohmann::json& arguments) {
  std::vector<std::string> accepted;
  for (const nlohmann::json& element : arguments) {
    std::string argument = utf8(element);
    if (unsafeBrowserArgument(argument)) fail("unsafe-argument");
    accepted.push_back(std::move(argument));
  }
  return accepted;
}

std::vector<std::string> browserArgumentVector(const std::string& executable,
                                               const std::vector<std::string>& accepted,
                                               uint16_t listenerPort, bool devtoolsPipe) {
  std::vector<std::string> vector{executable};
  vector.insert(vector.end(), accepted.begin(), accepted.end());
  vector.push_back("--proxy-server=socks5://127.0.0.1:" + std::to_string(listenerPort));
  vector.push_back("--proxy-bypass-list=<-loopback>");
  if (devtoolsPipe) vector.push_back("--remote-debugging-pipe");
  return vector;
}

}  // namespace cordwell
