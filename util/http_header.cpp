#include "util/http_header.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace halyard::util {
namespace {

constexpr std::array<std::string_view, 9> hopHeaders = {
    "Connection", "Proxy-Connection", "Keep-Alive",        "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

}  // namespace

using detail::kCharClass;
using detail::kToken;

namespace {

// Each byte in lower case ([0]) and in upper case ([1]): a look-up a
// character, where tests of its range and case cost a branch or two.
constexpr std::array<std::array<char, 256>, 2> kCases = [] {
  std::array<std::array<char, 256>, 2> t{};
  for (size_t b = 0; b < 256; b++) {
    const char c = static_cast<char>(b);
    t[0][b] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    t[1][b] = c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
  }
  return t;
}();

// The canonical form of name written to out in one pass, as the name is
// checked: false when it holds a character that no name may hold (out is
// then no form to use). changed says whether a letter's case was changed.
[[gnu::always_inline]] inline bool writeCanonical(std::string_view name, char* out, bool& changed) {
  uint8_t all = kToken;
  bool upper = true;
  changed = false;
  for (size_t i = 0; i < name.size(); i++) {
    const auto b = static_cast<unsigned char>(name[i]);
    all &= kCharClass[b];
    const char c = kCases[upper][b];
    changed |= c != name[i];
    out[i] = c;
    upper = c == '-';
  }
  return (all & kToken) != 0;
}

// Calls f with the canonical form of name. Header operations run many times
// per request, mostly with names already canonical, so the key is built on
// the stack and only an unusually long name costs an allocation.
template <class F>
decltype(auto) withCanonicalKey(HeaderName given, F&& f) {
  const std::string_view name = given.text();
  if (given.ownKey()) return f(name);
  constexpr size_t kStackKey = 128;
  if (name.size() <= kStackKey) {
    // A letter of the wrong case is one the writing changes; a character
    // that no name may hold keeps the name as it is.
    char buf[kStackKey];
    bool changed = false;
    if (!writeCanonical(name, buf, changed) || !changed) return f(name);
    return f(std::string_view(buf, name.size()));
  }
  std::string key(name.size(), '\0');
  bool changed = false;
  if (!writeCanonical(name, key.data(), changed) || !changed) return f(name);
  return f(std::string_view(key));
}

}  // namespace

std::string CanonicalMIMEHeaderKey(std::string_view name) {
  std::string out;
  AppendCanonicalMIMEHeaderKey(out, name);
  return out;
}

void AppendCanonicalMIMEHeaderKey(std::string& to, std::string_view name) {
  const size_t at = to.size();
  to.resize(at + name.size());
  bool changed = false;
  if (!writeCanonical(name, to.data() + at, changed)) std::memcpy(to.data() + at, name.data(), name.size());
}

HeaderValues& Header::slot(std::string_view key) {
  // An answer's filters set the same names in the same order answer after
  // answer on a kept connection.
  if (auto* next = map_.followTrail(key)) return *next;
  if (auto* found = map_.findEntry(key)) return found->second;
  // Room for a typical request's or answer's names at the first insertion.
  constexpr size_t kTypicalNames = 8;
  if (map_.capacity() == 0) map_.reserve(kTypicalNames);
  return map_.insertAt(map_.lower_bound(key), key);
}

void Header::Add(HeaderName name, std::string&& value) {
  withCanonicalKey(name, [&](std::string_view key) { slot(key).push_back(std::move(value)); });
}

void Header::addCopySlow(HeaderName name, std::string_view value) {
  withCanonicalKey(name, [&](std::string_view key) { slot(key).push_copy(value); });
}

void Header::setSlow(HeaderName name, std::string&& value) {
  withCanonicalKey(name, [&](std::string_view key) { setIn(slot(key), std::move(value)); });
}

void Header::setCopySlow(HeaderName name, std::string_view value) {
  withCanonicalKey(name, [&](std::string_view key) { setIn(slot(key), value); });
}

std::string Header::Get(HeaderName name) const {
  auto values = Values(name);
  return values.empty() ? std::string() : values.front();
}

std::span<const std::string> Header::valuesSlow(HeaderName name) const {
  // Settled without putting the name into canonical form: most lookups
  // ask for a name the header lacks.
  if (!map_.mayHoldLength(name.text().size())) return {};
  return withCanonicalKey(name, [&](std::string_view key) -> std::span<const std::string> {
    const auto* found = map_.findEntry(key);
    if (found == nullptr) return {};
    return found->second;
  });
}

bool Header::hasSlow(HeaderName name) const {
  if (!map_.mayHoldLength(name.text().size())) return false;
  return withCanonicalKey(name, [&](std::string_view key) { return map_.findEntry(key) != nullptr; });
}

void Header::delSlow(HeaderName name) {
  if (!map_.mayHoldLength(name.text().size())) return;
  withCanonicalKey(name, [&](std::string_view key) {
    if (const auto* found = map_.findEntry(key)) map_.eraseEntry(found);
  });
}

Header CopyHeaders(const Header& in) {
  Header out;
  for (const auto& [name, values] : in) {
    auto& dst = out.map()[CanonicalMIMEHeaderKey(name)];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  return out;
}

void RemoveHopHeaders(Header& header) {
  // Copy first: deleting a named header may delete "Connection" itself.
  std::vector<std::string> connection(header.Values("Connection").begin(), header.Values("Connection").end());
  for (const std::string& value : connection) {
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view piece = TrimASCIISpace(rest.substr(0, comma));
      if (!piece.empty()) header.Del(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (std::string_view name : hopHeaders) header.Del(name);
}

}  // namespace halyard::util
