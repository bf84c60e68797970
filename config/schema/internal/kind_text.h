// Text helpers shared by the value kinds: case folding and case mapping with
// the results of Unicode's rules for the ASCII values the kinds accept.
#pragma once

#include <string>
#include <string_view>

namespace halyard::config::internal {

// Whether input equals canonical under simple case folding. canonical is
// ASCII, so besides ASCII letters only KELVIN SIGN (k) and LATIN SMALL
// LETTER LONG S (s) can match; every other non-ASCII rune matches only itself.
bool EqualFold(std::string_view input, std::string_view canonical);

// Lower and upper case as Unicode maps them, for the runes whose mapping is
// ASCII (ASCII letters, U+0130 and U+212A to lower, U+0131 and U+017F to
// upper); other bytes are kept.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace halyard::config::internal
