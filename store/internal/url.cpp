/*
 * Splits a URL into parts and puts one back together. ParseURL cuts the text at its separators
 * first and decodes afterwards, so an escaped separator stays data; user, password and query pairs
 * are stored decoded, the other parts as written. FormatURL escapes the userinfo again but takes
 * the query from rawQuery, so a change to the decoded pairs shows only once EncodeQuery's result
 * is stored there.
 */
#include "store/internal/url.h"

#include <algorithm>
#include <cctype>

#include "util/fmt.h"

namespace halyard::store::internal {

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Relies on IsHex having passed c: whatever is not a digit or a to f is computed as an upper-case
// letter.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool Unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
}

// The unsigned parameter keeps c >> 4 within 0 to 15 for bytes above 0x7f: 0xE9 gives "%E9".
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Escapes ':', '@' and '/' among others, so the separators FormatURL adds stay the only ones:
// "p@s" becomes "p%40s".
std::string EscapeUserinfo(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool keep = Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=';
    if (keep) {
      out.push_back(c);
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> URL::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query) {
    if (k == key) out.push_back(v);
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%41" has i + 2 = 2 below its size of 3, while "%4" fails
      // here before s[i + 2] is read.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Unexpected(Errorf("invalid URL escape %q", std::string(bad)));
      }
      // "%41" gives 4 * 16 + 1 = 65, 'A'; the loop's own step then passes the last digit.
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (Unreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      // A literal '+' takes the branch below and becomes "%2B", so Unescape with plusAsSpace can
      // tell it from a space.
      out.push_back('+');
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  auto sorted = query;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  // Only raw control bytes are refused; an escaped one such as "%0A" passes and is decoded with
  // its part.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Unexpected(errors::New("net/url: invalid control character in URL"));
    }
  }
  URL u;
  std::string_view rest = text;
  // The fragment goes first, then the query, so that a ':', '?', '/' or '@' inside them is not
  // taken for a separator of an earlier part.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t colon = rest.find(':');
  if (colon == 0) return Unexpected(errors::New("missing protocol scheme"));
  if (colon == std::string_view::npos) return Unexpected(errors::New("missing protocol scheme"));
  std::string_view scheme = rest.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return Unexpected(errors::New("missing protocol scheme"));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return Unexpected(errors::New("first path segment in URL cannot contain colon"));
    }
  }
  u.scheme = std::string(scheme);
  rest = rest.substr(colon + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' ends the userinfo, so an unescaped one in a password stays part of it; the
    // first ':' then ends the user name.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      u.hasUser = true;
      size_t pc = info.find(':');
      HY_TRY_ASSIGN(u.user, Unescape(info.substr(0, pc), false));
      if (pc != std::string_view::npos) {
        u.hasPassword = true;
        HY_TRY_ASSIGN(u.password, Unescape(info.substr(pc + 1), false));
      }
    }
    // A port must be digits.
    std::string_view hostPart = authority;
    // Leaves in hostPart just the port with its colon, or nothing: "[::1]:5432" gives ":5432". A
    // comma-separated host list without a leading bracket skips the port check. A bare trailing
    // colon passes as an empty port.
    if (!hostPart.empty() && hostPart.front() == '[') {
      size_t close = hostPart.find(']');
      if (close == std::string_view::npos) return Unexpected(errors::New("missing ']' in host"));
      hostPart = hostPart.substr(close + 1);
    } else if (size_t c = hostPart.rfind(':'); c != std::string_view::npos && hostPart.find(',') == std::string_view::npos) {
      hostPart = hostPart.substr(c);
    } else {
      hostPart = {};
    }
    if (!hostPart.empty()) {
      if (hostPart.front() != ':') return Unexpected(errors::New("invalid host"));
      for (char c : hostPart.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return Unexpected(Errorf("invalid port %q after host", std::string(hostPart)));
        }
      }
    }
    // Called for its error alone: a bad escape fails the parse, while the host is kept undecoded.
    // The path below is treated likewise.
    HY_TRY(Unescape(authority, false));
    u.host = std::string(authority);
  }
  HY_TRY(Unescape(rest, false));
  u.path = std::string(rest);
  std::string_view q = u.rawQuery;
  // "a=1&&b" gives ("a", "1") and ("b", ""): empty pieces are skipped, and a key without '=' gets
  // an empty value.
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    HY_TRY_ASSIGN(std::string key, Unescape(kv.substr(0, eq), true));
    std::string value;
    if (eq != std::string_view::npos) {
      HY_TRY_ASSIGN(value, Unescape(kv.substr(eq + 1), true));
    }
    u.query.emplace_back(std::move(key), std::move(value));
  }
  return u;
}

std::string FormatURL(const URL& u) {
  std::string out = u.scheme + ":";
  if (u.hasUser || !u.host.empty() || u.scheme == "postgres" || u.scheme == "postgresql") {
    out += "//";
    if (u.hasUser) {
      out += EscapeUserinfo(u.user);
      if (u.hasPassword) {
        out.push_back(':');
        out += EscapeUserinfo(u.password);
      }
      out.push_back('@');
    }
    out += u.host;
  }
  out += u.path;
  if (!u.rawQuery.empty()) {
    out.push_back('?');
    out += u.rawQuery;
  }
  if (!u.fragment.empty()) {
    out.push_back('#');
    out += u.fragment;
  }
  return out;
}

}  // namespace halyard::store::internal
