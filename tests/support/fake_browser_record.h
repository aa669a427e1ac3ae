#pragma once
// Reading what a browser fixture recorded about itself (tests/fixtures/fake_browser.cpp,
// tests/fixtures/escaping_browser.cpp).
#include <string>
#include <vector>

namespace cordwell::test {

struct BrowserRecord {
  bool present = false;
  long long startedNs = 0;  // boot clock when its main() began
  std::vector<std::string> arguments;
  std::vector<int> descriptors;
  std::vector<int> daemons;
  std::vector<int> renderers;
  int download = 0;  // the pid of the downloading child, when there is one
  struct Escapee {
    int pid;
    int result;  // 0, or the errno of what it tried
    std::string attack;  // the hostile browser's name of the attack, else empty
  };
  std::vector<Escapee> escapees;
};

// The record at `path`, waiting up to `timeoutMs` for it to appear.
BrowserRecord waitForRecord(const std::string& path, int timeoutMs = 20000);

// The record at `path` as it is now (not present when it was never written).
BrowserRecord readRecord(const std::string& path);

// The boot clock in nanoseconds, as the fake browser reads it.
long long bootNanoseconds();

// The single-letter state of a process in /proc/<pid>/stat; 0 when it has none.
char processState(int pid);

}  // namespace cordwell::test
