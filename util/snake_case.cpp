/*
 * Turns an identifier into lower-case words joined by a delimiter, in one pass over its decoded
 * runes. The input is trimmed first, then a window of three runes (prev, curr, next) slides over
 * it. The loop therefore lags one rune behind what it has decoded, and the last rune is handled
 * after it. Rune 0 marks a window slot that is still empty.
 */
#include "util/snake_case.h"

#include <cstdint>

#include "util/utf8.h"

namespace halyard::util {
namespace {

constexpr uint32_t kNone = 0;

bool IsSpace(uint32_t r) {
  return r == ' ' || r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == 0x85 ||
         r == 0xA0;
}
bool IsUpper(uint32_t r) { return r >= 'A' && r <= 'Z'; }
bool IsLower(uint32_t r) { return r >= 'a' && r <= 'z'; }
bool IsDelimiter(uint32_t r) { return r == '_' || r == '-' || IsSpace(r); }
uint32_t ToLower(uint32_t r) { return IsUpper(r) ? r + ('a' - 'A') : r; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Only ASCII and the two-byte U+0085/U+00A0 are trimmed from the end.
    unsigned char last = static_cast<unsigned char>(s.back());
    if (last < 0x80) {
      if (!IsSpace(last)) break;
      s.remove_suffix(1);
    } else if (s.size() >= 2 && static_cast<unsigned char>(s[s.size() - 2]) == 0xC2 &&
               (last == 0x85 || last == 0xA0)) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  return s;
}

}  // namespace

std::string SnakeCase(std::string_view s) { return delimiterCase(s, '_'); }

std::string delimiterCase(std::string_view s, char delimiter) {
  s = TrimSpace(s);
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  uint32_t prev = kNone;
  uint32_t curr = kNone;
  // Each step handles curr with its neighbours known, then shifts by one.
  std::string_view rest = s;
  while (!rest.empty()) {
    auto d = DecodeRune(rest);
    rest.remove_prefix(d.size);
    uint32_t next = d.rune;
    if (IsDelimiter(curr)) {
      // A run gives one delimiter, at its first character: in "b__c" the second '_' has '_' as
      // prev and adds nothing.
      if (!IsDelimiter(prev)) out.push_back(delimiter);
    } else if (IsUpper(curr)) {
      // In "XMLParser" the P follows a capital and precedes a small letter, so it starts a word; M
      // and L do not. A capital after a digit gets no delimiter: "2Go" gives "2go".
      if (IsLower(prev) || (IsUpper(prev) && IsLower(next))) out.push_back(delimiter);
      AppendRune(out, ToLower(curr));
    } else if (curr != kNone) {
      AppendRune(out, ToLower(curr));
    }
    prev = curr;
    curr = next;
  }
  // Nothing follows the last rune, so the acronym rule cannot apply to it.
  if (!s.empty()) {
    if (IsUpper(curr) && IsLower(prev)) out.push_back(delimiter);
    AppendRune(out, ToLower(curr));
  }
  return out;
}

}  // namespace halyard::util
