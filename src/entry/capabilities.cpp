#include "entry/capabilities.h"

#include "entry/result_line.h"
#include "platform/translation.h"

namespace cordwell {

// The message protocol this build speaks; the root agent announces the same number.
constexpr int kProtocolVersion = 2;

int capabilities() {
  bool translated = platform::runsTranslated();
  emit(nlohmann::json{{"ok", true},
                      {"platform", "darwin"},
                      {"protocol", kProtocolVersion},
                      {"compiledArch", platform::compiledArchitecture()},
                      {"translated", translated},
                      {"processIdentity", true},
                      {"guardian", !translated}});
  return 0;
}

}  // namespace cordwell
