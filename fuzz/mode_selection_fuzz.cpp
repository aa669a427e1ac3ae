// The command line: the input is the arguments after the program name, separated by
// zero bytes. Whatever they are, a mode is chosen and an owned-process mode carries a
// pid that parsePid accepted.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "entry/mode_selection.h"

namespace {

constexpr size_t kMostArguments = 8;

std::vector<std::string> splitArguments(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments{"Cordwell"};
  std::string current;
  for (size_t i = 0; i < size && arguments.size() < kMostArguments; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty() && arguments.size() < kMostArguments) arguments.push_back(current);
  return arguments;
}

bool ownedProcessMode(cordwell::Mode mode) {
  return mode == cordwell::Mode::inspectProcess || mode == cordwell::Mode::stopOwnedProcess ||
         mode == cordwell::Mode::suspendOwnedProcess;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments = splitArguments(data, size);
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  int argc = static_cast<int>(arguments.size());

  cordwell::ModeChoice choice = cordwell::chooseMode(argc, argv.data(), getppid());
  if (ownedProcessMode(choice.mode)) {
    int pid = 0;
    if (!cordwell::parsePid(argv[2], pid) || pid != choice.pid || pid < 1) abort();
  } else if (choice.pid != 0) {
    abort();
  }
  for (int i = 1; i < argc; ++i) {
    int pid = 0;
    if (cordwell::parsePid(argv[i], pid) && pid < 1) abort();
  }
  return 0;
}
