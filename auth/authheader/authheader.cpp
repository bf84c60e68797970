#include "auth/authheader/authheader.h"

#include <array>
#include <string_view>

#include "auth/authcontext/presented_key.h"

namespace halyard::auth::authheader {

namespace {

// A table: every keyed request scans its key byte by byte.
constexpr auto kSpace = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\r', '\v', '\f'}) t[c] = true;
  return t;
}();

bool isSpace(char c) { return kSpace[static_cast<unsigned char>(c)]; }

// The first three white-space separated fields of s; count says how many
// there were, up to three (more than two already holds no key).
struct Fields {
  std::string_view f[3];
  size_t count = 0;
};

Fields fields(std::string_view s) {
  Fields out;
  size_t i = 0;
  while (i < s.size() && out.count < 3) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.f[out.count++] = s.substr(start, i - start);
  }
  return out;
}

bool isScheme(std::string_view s, std::string_view lowerName) {
  if (s.size() != lowerName.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != lowerName[i]) return false;
  }
  return true;
}

std::string_view keyOf(std::string_view value) {
  if (value.empty()) return {};
  const Fields f = fields(value);
  if (f.count == 1) return f.f[0];
  if (f.count == 2 && (isScheme(f.f[0], "key") || isScheme(f.f[0], "bearer"))) return f.f[1];
  return {};
}

// The first value of the header, read in place.
std::string_view firstValue(const util::Header& h, util::HeaderName name) {
  auto values = h.Values(name);
  return values.empty() ? std::string_view() : std::string_view(values.front());
}

constexpr util::HeaderName kOwnHeader = "X-Hlx-Authorization";
constexpr util::HeaderName kStandardHeader = "Authorization";

}  // namespace

std::string_view ExtractKeyFromRequest(const authcontext::Request& r) {
  std::string_view key = keyOf(firstValue(r.Header, kOwnHeader));
  if (key.empty()) key = keyOf(firstValue(r.Header, kStandardHeader));
  return key;
}

std::string_view PresentedKeyOf(const authcontext::Request& r) {
  if (r.presentedKey) return r.presentedKey->key;
  return ExtractKeyFromRequest(r);
}

bool MayCarryKey(const util::Header& h) { return h.Has(kOwnHeader) || h.Has(kStandardHeader); }

}  // namespace halyard::auth::authheader
