/*
 * Parses the line-based record that a browser fixture leaves behind, and reads process states and
 * the boot clock for tests to compare with it. Each record line is a key, a space and a value;
 * repeated keys add to lists, and unknown keys are ignored.
 */
#include "support/fake_browser_record.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace cordwell::test {

BrowserRecord readRecord(const std::string& path) {
  BrowserRecord record;
  std::ifstream in(path);
  if (!in) return record;
  // Being able to open the file is what counts as present, even while it is still empty.
  record.present = true;
  std::string line;
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    std::string key = line.substr(0, space);
    // The value runs to the end of the line, so "arg --title=a b" keeps its inner space.
    std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "started") record.startedNs = std::stoll(value);
    if (key == "arg") record.arguments.push_back(value);
    if (key == "fd") record.descriptors.push_back(std::stoi(value));
    if (key == "daemon") record.daemons.push_back(std::stoi(value));
    if (key == "renderer") record.renderers.push_back(std::stoi(value));
    if (key == "download") record.download = std::stoi(value);
    if (key == "escapee") {
      std::istringstream fields(value);
      BrowserRecord::Escapee escapee{0, 0, ""};
      fields >> escapee.pid >> escapee.result >> escapee.attack;
      record.escapees.push_back(escapee);
    }
  }
  return record;
}

BrowserRecord waitForRecord(const std::string& path, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    BrowserRecord record = readRecord(path);
    if (record.present || std::chrono::steady_clock::now() > deadline) return record;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

long long bootNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

char processState(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain some, so the last one is sought.
  // In "12 (a) b) S 1" the state is two characters after it.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace cordwell::test
