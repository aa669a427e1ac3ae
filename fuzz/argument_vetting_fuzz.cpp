// The host's extra browser arguments. The input is one argument's bytes; the vetting
// must refuse every argument that the browser would read as one of the switches the
// launch controls, whatever its spelling, and the switches the launch appends must be
// the last word on the proxy.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "browser/argument_vetting.h"

namespace {

// Switches the browser must only ever get from the launch itself.
constexpr const char* kControlledSwitches[] = {
    "proxy-server",          "proxy-pac-url",         "proxy-auto-detect",
    "proxy-bypass-list",     "no-proxy-server",       "no-sandbox",
    "remote-debugging-port", "remote-debugging-pipe", "remote-debugging-address",
    // Sandbox layers and programs run for the browser's child processes.
    "disable-setuid-sandbox", "no-zygote-sandbox", "disable-seccomp-filter-sandbox",
    "disable-gpu-sandbox",   "disable-namespace-sandbox", "no-zygote",
    "single-process",        "in-process-gpu",        "renderer-cmd-prefix",
    "utility-cmd-prefix",    "gpu-launcher",          "browser-subprocess-path",
    "ppapi-plugin-launcher", "zygote-cmd-prefix"};

// The switch name as the browser reads it: after "--" or "-", up to '=', case folded
// so that a spelling that differs only in case is held to the same rule.
std::string switchName(const std::string& argument) {
  size_t start = argument.rfind("--", 0) == 0 ? 2 : argument.rfind("-", 0) == 0 ? 1 : 0;
  if (start == 0) return "";
  std::string name = argument.substr(start, argument.find('=') - start);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

bool controlsTheLaunch(const std::string& argument) {
  if (argument == "--") return true;  // ends the switches: the proxy ones would be ignored
  std::string name = switchName(argument);
  for (const char* controlled : kControlledSwitches) {
    if (name == controlled) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string argument(reinterpret_cast<const char*>(data), size);
  nlohmann::json arguments = nlohmann::json::array({"--mute-audio", argument});
  bool accepted = false;
  try {
    std::vector<std::string> kept = cordwell::vetBrowserArguments(arguments);
    accepted = true;
    if (kept.size() != 2 || kept[1] != argument) abort();
    std::vector<std::string> vector =
        cordwell::browserArgumentVector("/usr/bin/browser", kept, 40000, true);
    if (vector.size() != 6 || vector[0] != "/usr/bin/browser") abort();
  } catch (const std::runtime_error&) {
  }
  if (accepted && controlsTheLaunch(argument)) abort();
  return 0;
}
