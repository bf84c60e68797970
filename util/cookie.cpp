#include "util/cookie.h"

#include <algorithm>

#include "util/http_header.h"

namespace halyard::util {
namespace {

bool ValidCookieValueByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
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

std::vector<Cookie> ReadCookies(const Header& header, std::string_view filter) {
  std::vector<Cookie> cookies;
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
      if (!std::all_of(value.begin(), value.end(), ValidCookieValueByte)) continue;
      cookies.push_back(Cookie{std::string(name), std::string(value), quoted});
    }
  }
  return cookies;
}

}  // namespace halyard::util
