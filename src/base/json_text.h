#pragma once
// Reading one JSON text from outside, as JavaScript writes it.
#include <string_view>

#include <nlohmann/json.hpp>

namespace cordwell {

// Parses `text` as one JSON value; a discarded value when it is not one.
//
// JavaScript's JSON.stringify writes a lone UTF-16 surrogate (one of U+D800 to U+DFFF
// without its partner) as an escape such as "\ud800", which the plain parser refuses.
// Here a string holding one is read with that surrogate in its three-byte form
// ("\xED\xA0\x80" for U+D800): isValidUtf8() refuses it, so utf8() of that string fails
// with "utf8" while the rest of the text reads as usual. A text without lone surrogate
// escapes reads exactly as the plain parser reads it.
nlohmann::json parseJsonText(std::string_view text);

}  // namespace cordwell
