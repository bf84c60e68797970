#include "util/text_helpers.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "util/fmt.h"

namespace halyard::util {
namespace {

const RE2& stripTimestampRE() {
  static const RE2 re(R"((?m)^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{9}\s*)");
  return re;
}

bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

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

void SafeTrimSpace(std::string* s) {
  if (s == nullptr) return;
  size_t b = 0;
  while (b < s->size() && IsSpace(static_cast<unsigned char>((*s)[b]))) ++b;
  size_t e = s->size();
  while (e > b && IsSpace(static_cast<unsigned char>((*s)[e - 1]))) --e;
  *s = s->substr(b, e - b);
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

}  // namespace halyard::util
