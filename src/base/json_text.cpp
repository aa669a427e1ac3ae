#include "base/json_text.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace cordwell {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kReplacementEscape = "\\ufffd";

bool isHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The value of the four hexadecimal digits at `at`, or -1.
long fourHexDigits(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  long value = 0;
  for (size_t k = at; k < at + 4; ++k) {
    char c = text[k];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The code point in UTF-8's bit layout; a surrogate gets the three-byte form that no
// well-formed UTF-8 holds.
void appendCodePoint(std::string& out, uint32_t point) {
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (point >> 6)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

char simpleEscape(char name) {
  switch (name) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return name;  // '"', '\\' and '/' stand for themselves
  }
}

// The strings of a text that hold lone surrogate escapes, by their place among all the
// text's strings (keys included, in the order they appear), each decoded with its
// surrogates kept; and the text with each of those escapes replaced by an escape of
// U+FFFD of the same length, which the parser accepts.
struct SurrogateScan {
  std::string accepted;
  std::map<size_t, std::string> kept;
};

// Reads the string whose opening quote is at `at`; returns the position after its
// closing quote. In a malformed text the reading may go astray, but then the parser
// refuses the text anyway.
size_t scanString(std::string_view text, size_t at, size_t ordinal, SurrogateScan& scan) {
  std::string decoded;
  bool lone = false;
  size_t i = at + 1;
  while (i < text.size() && text[i] != '"') {
    if (text[i] != '\\') {
      decoded.push_back(text[i++]);
      continue;
    }
    if (i + 1 >= text.size()) return text.size();
    if (text[i + 1] != 'u') {
      decoded.push_back(simpleEscape(text[i + 1]));
      i += 2;
      continue;
    }
    long unit = fourHexDigits(text, i + 2);
    if (unit < 0) {
      i += 2;
      continue;
    }
    if (isHighSurrogate(unit) && text.substr(i + 6, 2) == "\\u") {
      long low = fourHexDigits(text, i + 8);
      if (isLowSurrogate(low)) {
        appendCodePoint(decoded, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                                     (static_cast<uint32_t>(low) - 0xDC00));
        i += 12;
        continue;
      }
    }
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      lone = true;
      scan.accepted.replace(i, kReplacementEscape.size(), kReplacementEscape);
    }
    appendCodePoint(decoded, static_cast<uint32_t>(unit));
    i += 6;
  }
  if (lone) scan.kept.emplace(ordinal, std::move(decoded));
  return i + 1;
}

SurrogateScan scanForLoneSurrogates(std::string_view text) {
  SurrogateScan scan;
  scan.accepted = std::string(text);
  size_t ordinal = 0;
  // Outside strings a JSON text holds no quote, so each quote found here opens one.
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    i = scanString(text, i, ordinal++, scan);
  }
  return scan;
}

// Builds the value as the plain parser does, but puts the kept strings in their places:
// the parser reports keys and string values in the order they appear in the text.
class KeepingSurrogates : public nlohmann::json_sax<Json> {
 public:
  KeepingSurrogates(Json& result, const std::map<size_t, std::string>& kept)
      : result_(result), kept_(kept) {}

  bool null() override { return place(nullptr); }
  bool boolean(bool value) override { return place(value); }
  bool number_integer(number_integer_t value) override { return place(value); }
  bool number_unsigned(number_unsigned_t value) override { return place(value); }
  bool number_float(number_float_t value, const string_t&) override { return place(value); }
  bool string(string_t& value) override { return place(Json(substituted(value))); }
  bool binary(binary_t& value) override { return place(Json::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& value) override {
    // A repeated key keeps its last value, as with the plain parser.
    slot_ = &(*open_.back())[substituted(value)];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) override {
    return false;
  }

 private:
  string_t& substituted(string_t& value) {
    auto found = kept_.find(ordinal_++);
    if (found != kept_.end()) value = found->second;
    return value;
  }

  // Where the next value goes: the whole result, the end of the open array, or the slot
  // of the key just read in the open object.
  Json* put(Json&& value) {
    if (open_.empty()) {
      result_ = std::move(value);
      return &result_;
    }
    if (open_.back()->is_array()) {
      open_.back()->push_back(std::move(value));
      return &open_.back()->back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool place(Json&& value) {
    put(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    open_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& result_;
  const std::map<size_t, std::string>& kept_;
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
  size_t ordinal_ = 0;
};

}  // namespace

Json parseJsonText(std::string_view text) {
  SurrogateScan scan = scanForLoneSurrogates(text);
  if (scan.kept.empty()) return Json::parse(text, nullptr, false);
  Json result;
  KeepingSurrogates handler(result, scan.kept);
  if (!Json::sax_parse(scan.accepted, &handler)) return Json(Json::value_t::discarded);
  return result;
}

}  // namespace cordwell
