// Small text and list helpers shared across the server: e-mail domains,
// slashes, hex checks, log timestamps, argument splicing and quoting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors.h"

namespace halyard::util {

// The part after the '@' of an address with exactly one '@' (possibly
// empty); otherwise "Malformed e-mail address".
[[nodiscard]] Result<std::string> DomainFromEmail(std::string_view email);

// True exactly for "root".
bool IsAdminUsername(std::string_view username);

// Equal when ASCII letters are compared without regard to case; other
// bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Exact membership tests.
bool StringInSlice(std::string_view needle, const std::vector<std::string>& haystack);
bool RuneInSlice(char32_t needle, const std::vector<char32_t>& haystack);

// Whether every character is a hexadecimal digit; true for the empty text.
bool IsHex(std::string_view s);

// path with "/" put in front (or appended) unless it already has one there.
std::string EnsureLeadingSlash(std::string_view path);
std::string EnsureTrailingSlash(std::string_view path);

// $NAME and ${NAME} replaced by the environment's values (unset: empty),
// with the shell's one-character special names; a "$" that starts no name
// stays and a malformed ${...} is dropped.
std::string ExpandEnv(std::string_view s);

// Removes the "2006/01/02 15:04:05.000000000 " stamp that leads any line.
std::string StripTimestamp(std::string_view line);

// s without leading and trailing Unicode white space: the ASCII space,
// tab, line feed, vertical tab, form feed and carriage return, U+0085,
// U+00A0 and the space separators (U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Invalid UTF-8 is never trimmed.
std::string_view TrimSpace(std::string_view s);

// Trims white space (as TrimSpace) around *s in place; a null pointer is
// left alone.
void SafeTrimSpace(std::string* s);

// a with its first element equal to placeholder replaced by all of b, and the
// index where the placeholder stood. Without a placeholder, a unchanged and
// no index: callers treat that as a failure.
std::pair<std::vector<std::string>, std::optional<size_t>> InjectArgsAt(
    const std::vector<std::string>& a, const std::vector<std::string>& b,
    std::string_view placeholder);

// Backslash-escapes backslashes and double quotes, for file names inside
// quoted header parameters.
std::string EscapeQuotes(std::string_view in);

// "&", "<", ">", '"' and "'" as the entities "&amp;", "&lt;", "&gt;",
// "&#34;" and "&#39;": safe as HTML text or attribute, and as XML text.
std::string HTMLEscape(std::string_view s);

inline int IntMin(int a, int b) { return a < b ? a : b; }
inline int IntMax(int a, int b) { return a > b ? a : b; }

}  // namespace halyard::util
