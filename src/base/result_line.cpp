/*
 * Writes JSON objects to standard output as single lines, and turns JSON string values into byte
 * strings once their type and content have passed.
 */
#include "base/result_line.h"

#include <unistd.h>

#include "base/failure.h"
#include "base/utf8_text.h"
#include "base/local_socket.h"

namespace cordwell {

void emit(const nlohmann::json& object) {
  std::string line;
  try {
    // dump() throws on a string that is not valid UTF-8; nothing has been written yet at that
    // point.
    line = object.dump();
  } catch (...) {
    _exit(2);
  }
  if (!writeAll(1, line.data(), line.size())) _exit(2);
  // The line feed goes in one write that must report exactly one byte.
  if (write(1, "\n", 1) != 1) _exit(2);
}

nlohmann::json failureLine(const char* code) {
  return nlohmann::json{{"code", code}, {"ok", false}};
}

std::string utf8(const nlohmann::json& value) {
  if (!value.is_string()) fail("string");
  const std::string& text = value.get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos) fail("string");
  if (!isValidUtf8(text)) fail("utf8");
  return text;
}

}  // namespace cordwell
