#include "util/cookie.h"

#include <algorithm>
#include <array>

#include "util/http_header.h"

namespace halyard::util {
namespace {

constexpr bool cookieValueByteAllowed(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// A table, one load a byte: a session cookie's few hundred bytes are
// checked on every request.
constexpr std::array<bool, 256> kCookieValueByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = cookieValueByteAllowed(static_cast<unsigned char>(b));
  return t;
}();

inline bool ValidCookieValueByte(char c) { return kCookieValueByte[static_cast<unsigned char>(c)]; }

bool validCookieValue(std::string_view value) {
  bool valid = true;
  for (char c : value) valid &= ValidCookieValueByte(c);
  return valid;
}

}  // namespace

bool IsCookieNameValid(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

std::string Cookie::String() const {
  if (!IsCookieNameValid(name)) return {};
  std::string v;
  v.reserve(value.size());
  for (char c : value) {
    if (ValidCookieValueByte(c)) v.push_back(c);
  }
  std::string out = name + "=";
  if (!v.empty() && (quoted || v.find_first_of(" ,") != std::string::npos)) {
    out += '"' + v + '"';
  } else {
    out += v;
  }
  return out;
}

CookieViews ReadCookieViews(const Header& header, std::string_view filter) {
  CookieViews cookies;
  for (const std::string& line : header.Values("Cookie")) {
    std::string_view rest = TrimASCIISpace(line);
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimASCIISpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = TrimASCIISpace(part.substr(0, eq));
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!IsCookieNameValid(name)) continue;
      if (!filter.empty() && filter != name) continue;
      bool quoted = false;
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
        quoted = true;
      }
      if (!validCookieValue(value)) continue;
      cookies.push_back(CookieView{name, value, quoted});
    }
  }
  return cookies;
}

std::vector<Cookie> ReadCookies(const Header& header, std::string_view filter) {
  const CookieViews views = ReadCookieViews(header, filter);
  std::vector<Cookie> cookies;
  cookies.reserve(views.size());
  for (const CookieView& c : views) cookies.push_back(Cookie{std::string(c.name), std::string(c.value), c.quoted});
  return cookies;
}

}  // namespace halyard::util
