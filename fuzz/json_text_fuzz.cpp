// Reading a JSON text with lone surrogate escapes. Checked on every input:
// - a text the plain parser reads is read exactly as it reads it;
// - a text it refuses is read only when its lone surrogate escapes are all it objects
//   to: with each of them written as U+FFFD instead, the plain parser reads the same
//   value but for those characters;
// - every string that holds a kept surrogate fails the UTF-8 check.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "base/utf8_text.h"

namespace {

using Json = nlohmann::json;

// Bytes ED A0..BF xx: a surrogate in UTF-8's bit layout, which only a kept lone
// surrogate escape produces.
bool surrogateAt(const std::string& text, size_t i) {
  return i + 2 < text.size() && static_cast<uint8_t>(text[i]) == 0xED &&
         (static_cast<uint8_t>(text[i + 1]) & 0xE0) == 0xA0;
}

std::string replacingSurrogates(const std::string& text, bool& any) {
  std::string out;
  bool kept = false;
  for (size_t i = 0; i < text.size();) {
    if (surrogateAt(text, i)) {
      out += "\xEF\xBF\xBD";
      kept = true;
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  if (kept && cordwell::isValidUtf8(text)) abort();
  any = any || kept;
  return out;
}

// The value with each kept surrogate written as U+FFFD; false when two keys of one
// object then become the same, since the plain parser keeps only the later of those.
bool replaced(const Json& value, Json& out, bool& any) {
  switch (value.type()) {
    case Json::value_t::string:
      out = replacingSurrogates(value.get_ref<const std::string&>(), any);
      return true;
    case Json::value_t::array:
      out = Json::array();
      for (const Json& element : value) {
        Json converted;
        if (!replaced(element, converted, any)) return false;
        out.push_back(std::move(converted));
      }
      return true;
    case Json::value_t::object:
      out = Json::object();
      for (auto& [key, element] : value.items()) {
        Json converted;
        if (!replaced(element, converted, any)) return false;
        std::string newKey = replacingSurrogates(key, any);
        if (out.contains(newKey)) return false;
        out[newKey] = std::move(converted);
      }
      return true;
    default:
      out = value;
      return true;
  }
}

// Every lone surrogate escape of `text` written as "\ufffd": the text the plain parser
// must then accept. Mirrors what a JSON reader sees, string by string.
std::string withReplacementEscapes(std::string_view text) {
  std::string out(text);
  auto unit = [&](size_t at) -> long {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    return std::strtol(std::string(text.substr(at + 2, 4)).c_str(), nullptr, 16);
  };
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!inString) {
      inString = text[i] == '"';
      continue;
    }
    if (text[i] == '"') {
      inString = false;
    } else if (text[i] == '\\') {
      long first = unit(i);
      if (first >= 0xD800 && first <= 0xDBFF) {
        long second = unit(i + 6);
        if (second >= 0xDC00 && second <= 0xDFFF) {
          i += 11;
          continue;
        }
      }
      if (first >= 0xD800 && first <= 0xDFFF) out.replace(i, 6, "\\ufffd");
      i += first >= 0 ? 5 : 1;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json read = cordwell::parseJsonText(text);
  Json plain = Json::parse(text, nullptr, false);
  if (!plain.is_discarded()) {
    if (read != plain) abort();
    return 0;
  }
  if (read.is_discarded()) return 0;
  // Read where the plain parser refuses: only for lone surrogate escapes, which the text
  // must hold (in a value that survives or not: a later duplicate key may replace it).
  std::string escaped = withReplacementEscapes(text);
  if (escaped == text) abort();
  Json accepted = Json::parse(escaped, nullptr, false);
  if (accepted.is_discarded()) abort();
  Json converted;
  bool any = false;
  if (!replaced(read, converted, any)) return 0;
  if (converted != accepted) abort();
  return 0;
}
