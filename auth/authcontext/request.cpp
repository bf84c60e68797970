#include "auth/authcontext/request.h"

namespace halyard::auth::authcontext {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string Request::Path() const {
  auto q = Target.find('?');
  return q == std::string::npos ? Target : Target.substr(0, q);
}

config::QueryArgs Request::Query() const {
  config::QueryArgs args;
  auto q = Target.find('?');
  if (q == std::string::npos) return args;
  std::string_view rest = std::string_view(Target).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find_first_of("&;");
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = formDecode(pair.substr(0, eq));
    auto value = formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    args[*name].push_back(*value);
  }
  return args;
}

locations::IncomingRequest Request::Incoming() const {
  return locations::IncomingRequest{Target, Host, TLS, Header};
}

}  // namespace halyard::auth::authcontext
