/*
 * Converts between UTF-8 bytes and code points, and builds quoted, escaped text from either.
 * DecodeRune and AppendRune are the two directions. RuneCount and Quote walk a string by the sizes
 * DecodeRune returns, and step over bytes below 0x80 without calling it. Quote and QuoteRune pass
 * runes to appendEscaped, which asks IsPrint whether to copy or escape them. No state is kept
 * between calls.
 */
#include "util/utf8.h"

#include "util/encoding.h"

namespace halyard::util {

// The lead byte picks the length, and a malformed or truncated sequence gives up just one byte, so
// decoding resumes at the very next one. A real U+FFFD in the input (EF BF BD) returns size 3, so
// the size tells it from an error.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The bounds test comes first, so a sequence cut off at the end of s is never read past its last
  // byte.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only spell values below 0x80, which take one byte.
  // C3 A9 gives 3 << 6 | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<uint32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    // Rejects overlong forms: E0 9F BF would be 0x7FF, which fits in two bytes.
    if (c0 == 0xE0 && b(1) < 0xA0) return {kRuneError, 1};
    if (c0 == 0xED && b(1) > 0x9F) return {kRuneError, 1};  // surrogates
    return {static_cast<uint32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    if (c0 == 0xF0 && b(1) < 0x90) return {kRuneError, 1};
    // F4 90 80 80 would be 0x110000, one past the last code point.
    if (c0 == 0xF4 && b(1) > 0x8F) return {kRuneError, 1};
    return {static_cast<uint32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, uint32_t r) {
  // Replacing first keeps surrogates out of the three-byte branch and oversized values out of the
  // four-byte one.
  if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // For 0x20AC the three bytes are E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpace(uint32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The substring is not empty here, so the size is at least 1 and the loop ends.
    i += c < 0x80 ? 1 : DecodeRune(s.substr(i)).size;
    n++;
  }
  return n;
}

bool IsPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;            // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;  // no-break space, soft hyphen
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and format marks
  if (r >= 0x2028 && r <= 0x202F) return false;  // separators, bidi, narrow nbsp
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r < 0xE000) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // The mask ignores the plane, so this catches the last two code points of each one, such as
  // 0x1FFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;       // non-characters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;                  // private use planes
  return r <= 0x10FFFF;
}

namespace {

void appendEscaped(std::string& out, uint32_t r, size_t width, char quote, bool asciiOnly) {
  // Tested before IsPrint, since both characters are printable and would otherwise be copied
  // without their backslash.
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (asciiOnly) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F || (width == 1 && r == kRuneError)) {
    out += "\\x";
    out.push_back(kHexDigits[(r >> 4) & 0xF]);
    out.push_back(kHexDigits[r & 0xF]);
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out.push_back(kHexDigits[(r >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kHexDigits[(r >> s) & 0xF]);
  }
}
}  // namespace

std::string Quote(std::string_view s, char quote, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendEscaped(out, c, 1, quote, asciiOnly);
      i++;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // c is at least 0x80 here, so size 1 can only mean an invalid byte.
    if (d.size == 1) {
      // An invalid byte is shown as itself in \x form.
      out += "\\x";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
      i++;
      continue;
    }
    appendEscaped(out, d.rune, d.size, quote, asciiOnly);
    i += d.size;
  }
  out.push_back(quote);
  return out;
}

std::string QuoteRune(uint32_t r, bool asciiOnly) {
  if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) r = kRuneError;
  std::string out = "'";
  // Any width other than 1 keeps kRuneError from being written as a single \x byte.
  appendEscaped(out, r, r < 0x80 ? 1 : 2, '\'', asciiOnly);
  out.push_back('\'');
  return out;
}

}  // namespace halyard::util
