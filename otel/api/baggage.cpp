/*
 * Stores baggage in a Context and converts it to and from its one-line field form. Formatting
 * escapes value bytes that would clash with the separators, and parsing splits on those separators
 * first and unescapes afterwards, so an escaped comma or semicolon stays inside its value.
 */
#include "otel/api/baggage.h"

#include <cstdio>

#include "util/url.h"

namespace halyard::otel::api {
namespace {

// The writer and both readers must use this one key.
const ContextKey<Baggage> kBaggageKey;

// Taking the byte as unsigned puts those of non-ASCII text at 0x80 and above, where the range test
// rejects them.
bool tokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Characters a value may hold without escaping: printable ASCII except
// blanks, '"', ',', ';', '\' and '%'.
bool plainValueChar(unsigned char c) {
  return c >= 0x21 && c <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\' && c != '%';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Context ContextWithBaggage(const Context& ctx, Baggage baggage) { return WithValue(ctx, kBaggageKey, std::move(baggage)); }

Baggage BaggageFromContext(const Context& ctx) {
  const Baggage* b = ctx.Value(kBaggageKey);
  return b ? *b : Baggage();
}

std::optional<std::string> BaggageMember(const Context& ctx, std::string_view key) {
  // Looks into the stored map directly, which spares the copy BaggageFromContext makes.
  const Baggage* b = ctx.Value(kBaggageKey);
  if (b == nullptr) return std::nullopt;
  auto it = b->find(std::string(key));
  if (it == b->end()) return std::nullopt;
  return it->second;
}

std::string FormatBaggage(const Baggage& baggage) {
  std::string out;
  for (const auto& [key, value] : baggage) {
    if (!out.empty()) out += ',';
    out += key;
    out += '=';
    for (unsigned char c : value) {
      if (plainValueChar(c)) {
        out += static_cast<char>(c);
      } else {
        // Room for "%", two hex digits and the terminating null. A blank becomes "%20"; a two-byte
        // UTF-8 character becomes two escapes.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
  }
  return out;
}

std::optional<Baggage> ParseBaggage(std::string_view field) {
  Baggage out;
  // A blank field is valid and empty, but an empty member is not: in "a=1," the last pass sees ""
  // with no "=" and fails the whole field.
  if (trim(field).empty()) return out;
  size_t start = 0;
  while (start <= field.size()) {
    size_t comma = field.find(',', start);
    std::string_view member = field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Cut before looking for "=", so that the one in "k;p=1" is not taken for the member's own.
    member = member.substr(0, member.find(';'));  // properties are not kept
    size_t eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trim(member.substr(0, eq));
    // Only the first "=" separates, so "a=b=c" gives "a" the value "b=c".
    std::string_view value = trim(member.substr(eq + 1));
    if (key.empty()) return std::nullopt;
    for (unsigned char c : key) {
      if (!tokenChar(c)) return std::nullopt;
    }
    auto decoded = util::PathUnescape(value);
    if (!decoded) return std::nullopt;
    // When a key is repeated, the last value wins.
    out[std::string(key)] = std::move(*decoded);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace halyard::otel::api
