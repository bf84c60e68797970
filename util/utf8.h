// UTF-8 decoding and encoding, and Go-style quoting of text, for parsers and
// encoders that work rune by rune. Invalid bytes decode as kRuneError one
// byte at a time, so a loop over DecodeRune always advances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halyard::util {

inline constexpr uint32_t kRuneError = 0xFFFD;

struct DecodedRune {
  uint32_t rune;
  size_t size;  // 1 with kRuneError for an invalid byte; 0 for empty input
};

// The first rune of s and its length in bytes (Go's utf8.DecodeRuneInString).
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 form of r (invalid runes as U+FFFD).
void AppendRune(std::string& out, uint32_t r);
// Unicode White_Space (Go's unicode.IsSpace); kRuneError is not a space, so
// invalid bytes never count as white space.
bool IsSpace(uint32_t r);
// Number of runes, invalid bytes counting one each.
size_t RuneCount(std::string_view s);
// Go's unicode.IsPrint, close enough for quoting decisions.
bool IsPrint(uint32_t r);
// Go's strconv quoting with the given quote character.
std::string Quote(std::string_view s, char quote, bool asciiOnly);
// Go's strconv.QuoteRune.
std::string QuoteRune(uint32_t r, bool asciiOnly);

}  // namespace halyard::util
