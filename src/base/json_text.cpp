#include "base/json_text.h"

#include <cstdint>
#include <map>
#include <string>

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
class KeepingSurrogates {
 public:
  KeepingSurrogates(Json& result, const std::map<size_t, std::string>& kept)
      : builder_(result, false), kept_(kept) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(Json::string_t& value) { return builder_.string(substituted(value)); }
  bool binary(Json::binary_t& value) { return builder_.binary(value); }
  bool start_object(std::size_t size) { return builder_.start_object(size); }
  bool key(Json::string_t& value) { return builder_.key(substituted(value)); }
  bool end_object() { return builder_.end_object(); }
  bool start_array(std::size_t size) { return builder_.start_array(size); }
  bool end_array() { return builder_.end_array(); }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
    return builder_.parse_error(position, token, error);
  }

 private:
  Json::string_t& substituted(Json::string_t& value) {
    auto found = kept_.find(ordinal_++);
    if (found != kept_.end()) value = found->second;
    return value;
  }

  // The library's own builder of parsed values, so that everything else is read alike.
  nlohmann::detail::json_sax_dom_parser<Json> builder_;
  const std::map<size_t, std::string>& kept_;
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
