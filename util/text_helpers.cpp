#include "util/text_helpers.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "util/fmt.h"
#include "util/utf8.h"

namespace halyard::util {
namespace {

const RE2& stripTimestampRE() {
  static const RE2 re(R"((?m)^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{9}\s*)");
  return re;
}

bool isShellSpecial(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' || (c >= '0' && c <= '9');
}
bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name after a "$" and how many bytes it takes; an empty name with a
// width is bad syntax.
std::pair<std::string_view, size_t> shellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && isShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); i++) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};
  }
  if (isShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) i++;
  return {s.substr(0, i), i};
}

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ExpandEnv(std::string_view s) {
  std::string out;
  size_t i = 0;
  for (size_t j = 0; j < s.size(); j++) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    auto [name, width] = shellName(s.substr(j + 1));
    if (name.empty() && width == 0) {
      out.push_back('$');
    } else if (!name.empty()) {
      const char* v = std::getenv(std::string(name).c_str());
      if (v != nullptr) out.append(v);
    }
    j += width;
    i = j + 1;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

Result<std::string> DomainFromEmail(std::string_view email) {
  size_t at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) {
    return Unexpected(Errorf("Malformed e-mail address"));
  }
  return std::string(email.substr(at + 1));
}

bool IsAdminUsername(std::string_view username) { return username == "root"; }

bool StringInSlice(std::string_view needle, const std::vector<std::string>& haystack) {
  return std::find(haystack.begin(), haystack.end(), needle) != haystack.end();
}

bool RuneInSlice(char32_t needle, const std::vector<char32_t>& haystack) {
  return std::find(haystack.begin(), haystack.end(), needle) != haystack.end();
}

bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string EnsureLeadingSlash(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/" + std::string(path);
  return std::string(path);
}

std::string EnsureTrailingSlash(std::string_view path) {
  if (path.empty() || path.back() != '/') return std::string(path) + "/";
  return std::string(path);
}

std::string StripTimestamp(std::string_view line) {
  std::string out(line);
  RE2::GlobalReplace(&out, stripTimestampRE(), "");
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // The last rune starts at the last byte that is not a continuation byte.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    DecodedRune d = DecodeRune(s.substr(start));
    if (d.size != s.size() - start || !IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

void SafeTrimSpace(std::string* s) {
  if (s == nullptr) return;
  *s = std::string(TrimSpace(*s));
}

std::pair<std::vector<std::string>, std::optional<size_t>> InjectArgsAt(
    const std::vector<std::string>& a, const std::vector<std::string>& b,
    std::string_view placeholder) {
  auto it = std::find(a.begin(), a.end(), placeholder);
  if (it == a.end()) return {a, std::nullopt};
  std::vector<std::string> out;
  out.reserve(a.size() - 1 + b.size());
  out.insert(out.end(), a.begin(), it);
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), it + 1, a.end());
  return {std::move(out), static_cast<size_t>(it - a.begin())};
}

std::string EscapeQuotes(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace halyard::util
