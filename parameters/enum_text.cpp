/*
 * Matches text against a list of ASCII values, one character at a time under case folding, and
 * prints such a list for messages.
 */
#include "parameters/enum_text.h"

#include <cstdint>

#include "util/utf8.h"

namespace halyard::parameters {

namespace {

// The ASCII lower-case letter that r folds to, or 0 when r folds to none.
char foldToASCII(uint32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? static_cast<char>(r - 'A' + 'a') : static_cast<char>(r);
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  if (r == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  return 0;
}

// i counts bytes of text and j letters of ascii, which drift apart: the Kelvin sign moves i by
// three and j by one.
bool equalFold(std::string_view text, std::string_view ascii) {
  size_t i = 0;
  size_t j = 0;
  while (i < text.size()) {
    if (j >= ascii.size()) return false;
    util::DecodedRune d = util::DecodeRune(text.substr(i));
    char folded = foldToASCII(d.rune);
    char want = ascii[j];
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
    if (folded == 0 || folded != want) return false;
    i += d.size;
    ++j;
  }
  // Refuses a text that ends early, such as "check" against "checkbox".
  return j == ascii.size();
}

}  // namespace

std::optional<size_t> MatchEnumText(std::string_view text, std::span<const std::string_view> allowed) {
  for (size_t k = 0; k < allowed.size(); ++k) {
    if (equalFold(text, allowed[k])) return k;
  }
  return std::nullopt;
}

std::string EnumList(std::span<const std::string_view> allowed) {
  std::string out = "[";
  for (size_t k = 0; k < allowed.size(); ++k) {
    if (k > 0) out += ' ';
    out += allowed[k];
  }
  return out + "]";
}

}  // namespace halyard::parameters
