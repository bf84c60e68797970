#include "auth/authheader/authheader.h"

#include <string_view>
#include <vector>

namespace halyard::auth::authheader {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::string keyOf(std::string_view value) {
  auto f = fields(value);
  if (f.size() == 1) return std::string(f[0]);
  if (f.size() == 2) {
    std::string scheme = lower(f[0]);
    if (scheme == "key" || scheme == "bearer") return std::string(f[1]);
  }
  return {};
}

}  // namespace

std::string ExtractKeyFromRequest(const authcontext::Request& r) {
  std::string key = keyOf(r.Header.Get("X-Hlx-Authorization"));
  if (!key.empty()) return key;
  return keyOf(r.Header.Get("Authorization"));
}

}  // namespace halyard::auth::authheader
